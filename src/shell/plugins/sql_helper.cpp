/*
 * Carries one SQL statement to a separate process and its answer back, with both ends of the
 * exchange kept together because they share one byte layout. The starting side packs the statement
 * into a request, starts the helper with the time limit as an argument and turns the way it ended
 * into a result. The helper limits itself first, then reads the request, opens the database, runs
 * the statement and writes a single answer. The answer's first byte tells rows from errors, so a
 * change to the layout must be made on both sides.
 */
#include "shell/plugins/sql_helper.hpp"

#include <signal.h>

#include <charconv>
#include <cstring>
#include <new>
#include <vector>

#include "json/json_writer.hpp"
#include "store/sql_database.hpp"

namespace vorn::shell {
namespace {

using namespace std::chrono_literals;

// A statement's text and values come to much less: the page's call is refused before that.
constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
// The rows, their closing brackets and the answer's tag.
constexpr std::size_t kMaxAnswerBytes = SqlDatabase::kMaxAnswerBytes + 16;

constexpr char kSelect = 's';
constexpr char kExecute = 'x';
constexpr char kInFile = 'f';
constexpr char kInMemory = 'm';
constexpr char kRows = 'r';
constexpr char kDbError = 'd';
constexpr char kOtherError = 'i';

using Length = std::uint64_t;

// The length goes out as raw bytes in the machine's own order, which serves because both ends run
// on one machine. It lets a field hold zero bytes or line breaks: "abc" takes 8 + 3 = 11 bytes.
void append_field(std::string& out, std::string_view field) {
    const Length length = field.size();
    char bytes[sizeof length];
    std::memcpy(bytes, &length, sizeof length);
    out.append(bytes, sizeof bytes);
    out.append(field);
}

// Cuts the next field off the front of `in`, or gives none when the bytes run short. The field is
// a view into the caller's buffer, which must outlive it. After a failure `in` may already have
// lost the length, so it cannot be read again.
std::optional<std::string_view> take_field(std::string_view& in) {
    Length length = 0;
    if (in.size() < sizeof length) return std::nullopt;
    std::memcpy(&length, in.data(), sizeof length);
    in.remove_prefix(sizeof length);
    // Compared at full width before the casts below, so a length larger than what is left never
    // reaches substr.
    if (in.size() < length) return std::nullopt;
    std::string_view field = in.substr(0, static_cast<std::size_t>(length));
    in.remove_prefix(static_cast<std::size_t>(length));
    return field;
}

// kind, where, file, query, then the values as one JSON array to the end.
std::string request_of(const Statement& statement) {
    std::string out;
    out.push_back(statement.kind == StatementKind::Select ? kSelect : kExecute);
    out.push_back(statement.file ? kInFile : kInMemory);
    // A database in memory still sends an empty field here, so that the query is the second field
    // in both cases.
    append_field(out, statement.file ? std::string_view(statement.file->native()) : "");
    append_field(out, statement.query);
    json::Writer values;
    values.begin_array();
    for (const json::Value& value : statement.values)
        values.raw(json::to_json(value));
    values.end_array();
    out += values.text();
    return out;
}

// A database error keeps its kind across the two processes and travels as its detail; an error of
// another kind reaches the starter as an internal one with only its message.
std::string error_answer(const AppError& error) {
    std::string out;
    if (error.kind() == ErrorKind::Db) {
        out.push_back(kDbError);
        out += error.detail();
    } else {
        out.push_back(kOtherError);
        out += error.message();
    }
    return out;
}

// Undoes the tagging of the helper's side: "r[1,7]" gives the JSON "[1,7]". A first byte that is
// neither kRows nor kDbError counts as an internal error.
Result<std::string> answer_of(std::string_view answer) {
    if (answer.empty()) return fail(AppError::internal("the statement's helper answered nothing"));
    const std::string_view rest = answer.substr(1);
    switch (answer.front()) {
        case kRows:
            return std::string(rest);
        case kDbError:
            return fail(AppError::db(std::string(rest)));
        default:
            return fail(AppError::internal(std::string(rest)));
    }
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        default:
            return "signal " + std::to_string(signal);
    }
}

Result<std::string> outcome_answer(const HelperProcess::Outcome& outcome,
                                   std::chrono::milliseconds limit) {
    switch (outcome.end) {
        case HelperProcess::End::Answered:
            return answer_of(outcome.answer);
        case HelperProcess::End::NotStarted:
            return fail(AppError::db("the statement's process did not start within " +
                                     std::to_string(kHelperStartLimit.count()) + " s"));
        case HelperProcess::End::OutOfTime:
            return fail(SqlDatabase::out_of_time_error(limit));
        case HelperProcess::End::Stopped:
            return fail(SqlDatabase::closed_error());
        case HelperProcess::End::TooLong:
            return fail(SqlDatabase::answer_too_long_error());
        // Only this end leaves the reason open, and the signal below narrows it down.
        case HelperProcess::End::Failed:
            break;
    }
    // The system's own limits on processor time and on time by the clock.
    if (outcome.signal == SIGXCPU || outcome.signal == SIGKILL || outcome.signal == SIGALRM)
        return fail(SqlDatabase::out_of_time_error(limit));
    // A crash inside the helper comes back as an ordinary database error that names the signal.
    if (outcome.signal != 0)
        return fail(
            AppError::db("the statement ended without an answer: " + signal_name(outcome.signal)));
    return fail(AppError::db("the statement ended without an answer"));
}

// The helper's side, within its limits.
std::string run_request(std::chrono::milliseconds limit) {
    // Owns the bytes that `in`, `file` and `query` point into, so it has to live until the
    // statement has run.
    auto request = read_helper_request(kMaxRequestBytes);
    if (!request) return error_answer(request.error());
    std::string_view in = *request;
    // The two tag bytes are read by index below, which needs both to be there.
    if (in.size() < 2)
        return error_answer(AppError::internal("a statement's request is cut short"));
    const char kind = in[0];
    const char where = in[1];
    in.remove_prefix(2);
    // Taken in the order in which request_of appended them; what remains in `in` after the query
    // is the JSON of the values.
    auto file = take_field(in);
    auto query = take_field(in);
    if (!file || !query)
        return error_answer(AppError::internal("a statement's request is cut short"));
    auto values = json::parse(in);
    if (!values || values->type != json::Type::Array)
        return error_answer(AppError::internal("a statement's values are not a JSON array"));

    // A byte other than kInMemory means a file, and a kind other than kSelect means an execute
    // with write access.
    auto database = where == kInMemory
                        ? SqlDatabase::open_in_memory(limit)
                        : SqlDatabase::open(std::filesystem::path(*file), limit,
                                            kind == kSelect ? SqlDatabase::Access::ReadOnly
                                                            : SqlDatabase::Access::ReadWrite);
    if (!database) return error_answer(database.error());
    if (kind == kSelect) {
        auto rows = database->select(*query, values->items);
        if (!rows) return error_answer(rows.error());
        return kRows + *rows;
    }
    auto done = database->execute(*query, values->items);
    if (!done) return error_answer(done.error());
    // One changed row with the last id 7 makes "r[1,7]".
    return kRows + json::Writer()
                       .begin_array()
                       .integer(done->rows_affected)
                       .integer(done->last_insert_id)
                       .end_array()
                       .text();
}

// The exit status is 2 for arguments it cannot use and 1 when the answer could not be written. A
// statement that failed still exits with 0, since its error is the answer.
int run_sql_helper(int argc, char** argv) {
    std::chrono::milliseconds::rep limit_ms = 0;
    // With another count of arguments the text stays empty, which from_chars refuses as no number.
    const std::string_view limit_text = argc == 3 ? argv[2] : "";
    if (std::from_chars(limit_text.data(), limit_text.data() + limit_text.size(), limit_ms).ec !=
            std::errc() ||
        limit_ms <= 0)
        return 2;
    const std::chrono::milliseconds limit(limit_ms);
    // Rounded up, so that the system's limits fall after the statement's own: 2000 ms gives 2 s,
    // hence 3 s of processor time and 4 s by the clock.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit);

    std::string answer;
    // The time limits of the system are for a helper whose starter can no longer end it.
    auto limited = limit_this_helper(HelperLimits{.added_address_space = kHelperAddedAddressSpace,
                                                  .processor_time = seconds + 1s,
                                                  .clock_time = seconds + 2s});
    // Without its limits the helper runs no statement and only reports why.
    if (!limited) {
        answer = error_answer(limited.error());
    } else {
        // Set before run_request opens a database, so that SQLite's allocations for it count
        // against the limit.
        SqlDatabase::limit_heap_of_this_process(kStatementMemory);
        try {
            answer = run_request(limit);
        } catch (const std::bad_alloc&) {
            // By now the request and any rows of run_request have been freed, which leaves room
            // for this short answer.
            answer = error_answer(SqlDatabase::out_of_memory_error());
        }
    }
    return write_helper_answer(answer) ? 0 : 1;
}

}  // namespace

Result<std::string> run_in_helper(const char* program, const Statement& statement,
                                  std::chrono::milliseconds limit, const HelperWatch& watch) {
    const std::string request = request_of(statement);
    // The first is the name the process sees as its own, so the helper counts three arguments and
    // finds the limit in the third.
    const std::string arguments[] = {"vorn-sql", std::string(kSqlHelperArgument),
                                     std::to_string(limit.count())};
    auto helper = HelperProcess::start(program, arguments);
    if (!helper) return fail(helper.error());
    // Whatever way this call ends, nobody may reach the helper once it is gone.
    struct Watching {
        const HelperWatch& watch;
        Watching(const HelperWatch& told, HelperProcess* helper) : watch(told) {
            // The watch may be empty, as it is by default, and calling an empty std::function
            // would throw.
            if (watch) watch(helper);
        }
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;
        // `watching` is declared after `helper` and so is destroyed before it: the watcher is told
        // of none while the helper object still exists, also when exchange throws.
        ~Watching() {
            if (watch) watch(nullptr);
        }
    } watching(watch, helper->get());
    const HelperProcess::Times times{.to_start = kHelperStartLimit, .to_answer = limit};
    return outcome_answer((*helper)->exchange(request, times, kMaxAnswerBytes), limit);
}

std::optional<int> run_sql_helper_if_asked(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != kSqlHelperArgument) return std::nullopt;
    return run_sql_helper(argc, argv);
}

}  // namespace vorn::shell
