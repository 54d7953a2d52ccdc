#include "store/sql_database.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "json/json_writer.hpp"

namespace vorn {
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

// ATTACH and VACUUM INTO name files of their own choosing, which would reach past the
// confined path. Only the empty name, a private temporary database that plain VACUUM uses, is
// let through; a name given as an expression or a bound value reaches here as null.
int refuse_other_files(void*, int action, const char* first, const char* second, const char*,
                       const char*) {
    if (action == SQLITE_ATTACH)
        return first != nullptr && *first == '\0' ? SQLITE_OK : SQLITE_DENY;
    // These move the whole process's temporary files to a directory of the statement's choosing.
    if (action == SQLITE_PRAGMA && second != nullptr &&
        (sqlite3_stricmp(first, "temp_store_directory") == 0 ||
         sqlite3_stricmp(first, "data_store_directory") == 0))
        return SQLITE_DENY;
    return SQLITE_OK;
}

}  // namespace

Result<SqlDatabase> SqlDatabase::open(const std::filesystem::path& path) {
    return open_name(path.c_str());
}

Result<SqlDatabase> SqlDatabase::open_in_memory() {
    return open_name(":memory:");
}

Result<SqlDatabase> SqlDatabase::open_name(const char* name) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        name, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw, &sqlite3_close);
    if (rc != SQLITE_OK)
        return fail(raw != nullptr ? db_error(raw) : AppError::db(sqlite3_errstr(rc)));
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_set_authorizer(raw, &refuse_other_files, nullptr);
    return SqlDatabase(std::move(db));
}

SqlDatabase::SqlDatabase(SqlDatabase&&) noexcept = default;
SqlDatabase& SqlDatabase::operator=(SqlDatabase&&) noexcept = default;
SqlDatabase::~SqlDatabase() = default;

Result<std::string> SqlDatabase::select(std::string_view sql, std::span<const json::Value> values) {
    auto statement = prepare(db_.get(), sql, values);
    if (!statement) return fail(statement.error());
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
        if (rc != SQLITE_ROW) return fail(db_error(db_.get()));
        out.begin_object();
        for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(raw, c);
            out.key(name != nullptr ? name : "");
            write_column(out, raw, c);
        }
        out.end_object();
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
    auto statement = prepare(db_.get(), sql, values);
    if (!statement) return fail(statement.error());
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(statement->get());
    if (rc != SQLITE_DONE) return fail(db_error(db_.get()));
    return SqlExecution{sqlite3_changes64(db_.get()), sqlite3_last_insert_rowid(db_.get())};
}

}  // namespace vorn
