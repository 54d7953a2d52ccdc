#include "store/sql_database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>

#include "json/json_writer.hpp"

namespace vorn {

struct SqlStatementWatch {
    explicit SqlStatementWatch(std::chrono::milliseconds statement_limit)
        : limit(statement_limit) {}
    const std::chrono::milliseconds limit;
    // Set by the thread that runs the statement, read by the callbacks it runs.
    std::chrono::steady_clock::time_point deadline{};
    int function_calls = 0;
    bool too_many_function_calls = false;
    // Set from any thread.
    std::atomic<bool> stopped = false;
};

namespace {

using StatementHandle = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

AppError db_error(sqlite3* db) {
    return AppError::db(sqlite3_errmsg(db));
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

Result<StatementHandle> prepare(sqlite3* db, std::string_view sql,
                                std::span<const json::Value> values) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
        return fail(db_error(db));
    StatementHandle statement(raw, &sqlite3_finalize);
    if (statement == nullptr) return fail(AppError::db("empty statement"));
    // A second statement would run without its own values; refuse it rather than drop it.
    if (!is_blank(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))))
        return fail(AppError::db("only one statement may be run at a time"));
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(raw)) != values.size())
        return fail(AppError::db("the statement takes " +
                                 std::to_string(sqlite3_bind_parameter_count(raw)) + " values, " +
                                 std::to_string(values.size()) + " given"));

    for (std::size_t i = 0; i < values.size(); ++i) {
        const json::Value& v = values[i];
        const int index = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        switch (v.type) {
            case json::Type::Null:
                rc = sqlite3_bind_null(raw, index);
                break;
            case json::Type::Boolean:
                rc = sqlite3_bind_int(raw, index, v.boolean ? 1 : 0);
                break;
            case json::Type::Integer:
                if (v.negative || v.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
                    rc = sqlite3_bind_int64(raw, index, v.signed_value);
                } else {
                    rc = sqlite3_bind_double(raw, index, static_cast<double>(v.unsigned_value));
                }
                break;
            case json::Type::Number: {
                double d = 0;
                std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
                rc = sqlite3_bind_double(raw, index, d);
                break;
            }
            case json::Type::String:
                rc = sqlite3_bind_text(raw, index, v.text.data(), static_cast<int>(v.text.size()),
                                       SQLITE_TRANSIENT);
                break;
            case json::Type::Array:
            case json::Type::Object: {
                std::string text = json::to_json(v);
                rc = sqlite3_bind_text(raw, index, text.data(), static_cast<int>(text.size()),
                                       SQLITE_TRANSIENT);
                break;
            }
        }
        if (rc != SQLITE_OK) return fail(db_error(db));
    }
    return statement;
}

void write_column(json::Writer& out, sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            out.integer(sqlite3_column_int64(statement, column));
            break;
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(statement, column);
            if (!std::isfinite(d)) {
                out.null();
                break;
            }
            char buffer[32];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
            out.raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
            break;
        }
        case SQLITE_TEXT: {
            const auto* text = sqlite3_column_text(statement, column);
            out.string(std::string_view(
                reinterpret_cast<const char*>(text),
                static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
            break;
        }
        case SQLITE_BLOB: {
            const auto* bytes =
                static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
            const int size = sqlite3_column_bytes(statement, column);
            out.begin_array();
            for (int i = 0; i < size; ++i)
                out.integer(bytes[i]);
            out.end_array();
            break;
        }
        default:
            out.null();
            break;
    }
}

bool is_one_of(const char* name, std::span<const char* const> names) {
    return name != nullptr && std::ranges::any_of(names, [name](const char* known) {
               return sqlite3_stricmp(name, known) == 0;
           });
}

// Pragmas that act on the whole process (its heap, its temporary files), on how the connection
// locks its file, or on the file itself, in whatever form: even reading them has no use here.
constexpr const char* kRefusedPragmas[] = {
    "hard_heap_limit",    "soft_heap_limit",      "locking_mode",
    "optimize",           "shrink_memory",        "wal_checkpoint",
    "incremental_vacuum", "temp_store_directory", "data_store_directory"};
// The pragmas whose argument only names what to read; for every other one an argument is a new
// value, and many take effect while the statement is being prepared.
constexpr const char* kPragmasReadingWithAnArgument[] = {
    "table_info", "table_xinfo",      "table_list",        "index_info",      "index_xinfo",
    "index_list", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};
// fts3_tokenizer answers the address of a tokenizer, or sets one from bytes it is given;
// load_extension runs code from a file.
constexpr const char* kRefusedFunctions[] = {"fts3_tokenizer", "load_extension"};

// Every statement of the page passes here while it is prepared, so a refusal comes before
// anything of it has taken effect.
int authorize_page_statement(void* data, int action, const char* first, const char* second,
                             const char*, const char*) {
    switch (action) {
        // ATTACH and VACUUM INTO name files of their own choosing, which would reach past the
        // confined path. Only the empty name, a private temporary database that plain VACUUM
        // uses, is let through; a name given as an expression or a bound value reaches here
        // as null.
        case SQLITE_ATTACH:
            return first != nullptr && *first == '\0' ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_PRAGMA:
            if (is_one_of(first, kRefusedPragmas)) return SQLITE_DENY;
            if (second != nullptr && !is_one_of(first, kPragmasReadingWithAnArgument))
                return SQLITE_DENY;
            return SQLITE_OK;
        case SQLITE_FUNCTION: {
            if (is_one_of(second, kRefusedFunctions)) return SQLITE_DENY;
            auto* watch = static_cast<SqlStatementWatch*>(data);
            if (++watch->function_calls <= SqlDatabase::kMaxFunctionCalls) return SQLITE_OK;
            watch->too_many_function_calls = true;
            return SQLITE_DENY;
        }
        default:
            return SQLITE_OK;
    }
}

bool out_of_time(const SqlStatementWatch& watch) {
    return watch.stopped.load() || std::chrono::steady_clock::now() >= watch.deadline;
}

// Called every few thousand steps of a running statement; non-zero stops it.
int stop_when_out_of_time(void* data) {
    return out_of_time(*static_cast<const SqlStatementWatch*>(data)) ? 1 : 0;
}

// Waiting for another connection's lock counts against the statement's time as well.
int wait_for_lock_in_time(void* data, int) {
    if (out_of_time(*static_cast<const SqlStatementWatch*>(data))) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 1;
}

constexpr int kStepsBetweenClockReadings = 4000;

void limit_each_step(sqlite3* db) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, SqlDatabase::kMaxValueBytes);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, SqlDatabase::kMaxStatementBytes);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, SqlDatabase::kMaxLikePatternBytes);
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, SqlDatabase::kMaxColumns);
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, SqlDatabase::kMaxExpressionDepth);
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, SqlDatabase::kMaxCompoundSelects);
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, SqlDatabase::kMaxValues);
}

}  // namespace

Result<SqlDatabase> SqlDatabase::open(const std::filesystem::path& path,
                                      std::chrono::milliseconds statement_limit, Access access) {
    const int mode = access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    return open_name(path.c_str(), mode | SQLITE_OPEN_NOFOLLOW, statement_limit);
}

Result<SqlDatabase> SqlDatabase::open_in_memory(std::chrono::milliseconds statement_limit) {
    return open_name(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, statement_limit);
}

Result<SqlDatabase> SqlDatabase::open_name(const char* name, int flags,
                                           std::chrono::milliseconds statement_limit) {
    auto watch = std::make_unique<SqlStatementWatch>(statement_limit);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name, &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw, &sqlite3_close);
    if (rc != SQLITE_OK)
        return fail(raw != nullptr ? db_error(raw) : AppError::db(sqlite3_errstr(rc)));
    // Defensive mode keeps statements from damaging the file by its internals (the schema,
    // shadow tables); the tokenizer switch covers the bytes-as-pointer form of fts3_tokenizer
    // and the extension switch the loading of code.
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
        sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK ||
        sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK)
        return fail(db_error(raw));
    limit_each_step(raw);
    // Temporary files would be written outside the data directory and outside any memory
    // limit; in memory they count against the heap like everything else.
    if (sqlite3_exec(raw, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(db_error(raw));
    sqlite3_busy_handler(raw, &wait_for_lock_in_time, watch.get());
    sqlite3_progress_handler(raw, kStepsBetweenClockReadings, &stop_when_out_of_time, watch.get());
    sqlite3_set_authorizer(raw, &authorize_page_statement, watch.get());
    return SqlDatabase(std::move(watch), std::move(db));
}

SqlDatabase::SqlDatabase(std::unique_ptr<SqlStatementWatch> watch, Connection db)
    : watch_(std::move(watch)), db_(std::move(db)) {}
SqlDatabase::SqlDatabase(SqlDatabase&&) noexcept = default;
SqlDatabase& SqlDatabase::operator=(SqlDatabase&&) noexcept = default;
SqlDatabase::~SqlDatabase() = default;

void SqlDatabase::limit_heap_of_this_process(std::size_t bytes) {
    sqlite3_hard_heap_limit64(static_cast<sqlite3_int64>(bytes));
}

AppError SqlDatabase::out_of_time_error(std::chrono::milliseconds statement_limit) {
    return AppError::db("the statement ran longer than its limit of " +
                        std::to_string(statement_limit.count()) + " ms");
}

AppError SqlDatabase::closed_error() {
    return AppError::db("the statement was stopped: its database was closed");
}

AppError SqlDatabase::out_of_memory_error() {
    const sqlite3_int64 limit = sqlite3_hard_heap_limit64(-1);
    if (limit <= 0) return AppError::db("out of memory");
    return AppError::db("the statement needs more memory than its limit of " +
                        std::to_string(limit / (1024 * 1024)) + " MiB");
}

AppError SqlDatabase::answer_too_long_error() {
    return AppError::db("the rows come to more than the answer's limit of " +
                        std::to_string(kMaxAnswerBytes) + " bytes");
}

void SqlDatabase::stop() {
    watch_->stopped = true;
    sqlite3_interrupt(db_.get());
}

Result<void> SqlDatabase::begin_statement() {
    if (watch_->stopped) return fail(statement_error());
    watch_->deadline = std::chrono::steady_clock::now() + watch_->limit;
    watch_->function_calls = 0;
    watch_->too_many_function_calls = false;
    return {};
}

AppError SqlDatabase::cut_short_error() const {
    if (watch_->stopped) return closed_error();
    return out_of_time_error(watch_->limit);
}

AppError SqlDatabase::refusal(AppError prepare_error) const {
    if (watch_->stopped || watch_->too_many_function_calls ||
        sqlite3_errcode(db_.get()) == SQLITE_NOMEM)
        return statement_error();
    return prepare_error;
}

AppError SqlDatabase::statement_error() const {
    if (watch_->stopped) return cut_short_error();
    if (sqlite3_errcode(db_.get()) == SQLITE_INTERRUPT &&
        std::chrono::steady_clock::now() >= watch_->deadline)
        return cut_short_error();
    if (watch_->too_many_function_calls)
        return AppError::db("the statement calls more than " + std::to_string(kMaxFunctionCalls) +
                            " functions");
    if (sqlite3_errcode(db_.get()) == SQLITE_NOMEM) return out_of_memory_error();
    return db_error(db_.get());
}

Result<std::string> SqlDatabase::select(std::string_view sql, std::span<const json::Value> values) {
    if (auto started = begin_statement(); !started) return fail(started.error());
    auto statement = prepare(db_.get(), sql, values);
    if (!statement) return fail(refusal(statement.error()));
    sqlite3_stmt* raw = statement->get();
    if (sqlite3_stmt_readonly(raw) == 0)
        return fail(AppError::db("select runs only statements that change nothing"));
    const bool outside_transaction = sqlite3_get_autocommit(db_.get()) != 0;
    const int columns = sqlite3_column_count(raw);
    json::Writer out;
    out.begin_array();
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail(statement_error());
        out.begin_object();
        for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(raw, c);
            out.key(name != nullptr ? name : "");
            write_column(out, raw, c);
            if (out.text().size() > kMaxAnswerBytes) return fail(answer_too_long_error());
        }
        out.end_object();
        if (out_of_time(*watch_)) return fail(cut_short_error());
    }
    // BEGIN and SAVEPOINT count as read-only, yet the transaction they open would hold a lock
    // on the file after this call and keep the program's own writes waiting.
    if (outside_transaction && sqlite3_get_autocommit(db_.get()) == 0) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(AppError::db("select runs only statements that change nothing"));
    }
    out.end_array();
    return std::move(out).take();
}

Result<SqlExecution> SqlDatabase::execute(std::string_view sql,
                                          std::span<const json::Value> values) {
    if (auto started = begin_statement(); !started) return fail(started.error());
    auto statement = prepare(db_.get(), sql, values);
    if (!statement) return fail(refusal(statement.error()));
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(statement->get());
    if (rc != SQLITE_DONE) return fail(statement_error());
    return SqlExecution{sqlite3_changes64(db_.get()), sqlite3_last_insert_rowid(db_.get())};
}

}  // namespace vorn
