#pragma once

// A SQLite file opened for the page's SQL plugin: plain statements with their values bound as
// parameters, never spliced into the text. The program's own store does not use it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error/app_error.hpp"
#include "json/json_value.hpp"

struct sqlite3;

namespace vorn {

struct SqlStatementWatch;

struct SqlExecution {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_id = 0;
};

// Every statement runs under a time limit and can be stopped from another thread. PRAGMA
// statements may only read, and none may touch the process, the connection's locking or other
// files; functions that hand out or take pointers are refused. Refusals come while preparing,
// so nothing of a refused statement takes effect. Temporary tables and sorts stay in memory.
//
// SQLite looks at the time limit only between the steps of a statement, and not at all while it
// prepares one, so the limits below keep most steps short; each is SQLite's own error when
// exceeded. They cannot bound every step (one call of trim with a long set of characters takes
// most of a second), nor the preparing: only a process of its own, ended from outside, bounds a
// statement as a whole.
class SqlDatabase {
public:
    // A value is copied, searched and compared whole within one step, and instr, replace and
    // LIKE cost the square of their lengths.
    static constexpr int kMaxValueBytes = 64 * 1024;
    // The text bounds the operators that one step evaluates, and the work of preparing it.
    static constexpr int kMaxStatementBytes = 10'000;
    // LIKE and GLOB compare their whole pattern at every place of the text.
    static constexpr int kMaxLikePatternBytes = 128;
    static constexpr int kMaxColumns = 100;
    static constexpr int kMaxExpressionDepth = 100;
    static constexpr int kMaxCompoundSelects = 50;
    static constexpr int kMaxValues = 32;
    // Functions written in one statement; every call of one step runs before the time limit is
    // looked at again.
    static constexpr int kMaxFunctionCalls = 32;
    // The rows as JSON: held whole here, and again in the web process that receives them.
    static constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

    enum class Access : bool { ReadOnly, ReadWrite };

    // A missing file is an error, nothing is created; URI file names are not interpreted, and
    // a path through a symbolic link is refused.
    static Result<SqlDatabase> open(const std::filesystem::path& path,
                                    std::chrono::milliseconds statement_limit,
                                    Access access = Access::ReadWrite);
    // A private database that lives only as long as this object, with no file at all.
    static Result<SqlDatabase> open_in_memory(std::chrono::milliseconds statement_limit);

    SqlDatabase(SqlDatabase&&) noexcept;
    SqlDatabase& operator=(SqlDatabase&&) noexcept;
    ~SqlDatabase();

    // The rows of one statement as a compact JSON array of objects keyed by column name, in
    // column order, built within the time limit and kMaxAnswerBytes. Refuses a statement that
    // would change anything.
    Result<std::string> select(std::string_view sql, std::span<const json::Value> values);
    Result<SqlExecution> execute(std::string_view sql, std::span<const json::Value> values);

    // Safe from any thread while a statement runs: it stops at once, and so does every later
    // one. For a connection that is being let go.
    void stop();

    // Bounds what SQLite may hold in this whole process, every connection together: for a
    // process that runs the page's statements alone. Beyond it a statement fails with
    // out_of_memory_error().
    static void limit_heap_of_this_process(std::size_t bytes);

    // Why a statement ended early, as its caller hears it.
    static AppError out_of_time_error(std::chrono::milliseconds statement_limit);
    static AppError closed_error();
    static AppError out_of_memory_error();
    static AppError answer_too_long_error();

private:
    using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
    static Result<SqlDatabase> open_name(const char* name, int flags,
                                         std::chrono::milliseconds statement_limit);
    SqlDatabase(std::unique_ptr<SqlStatementWatch> watch, Connection db);
    // Starts the clock of a new statement; fails once stopped.
    Result<void> begin_statement();
    // The error of a failed step or prepare, saying why a stopped statement stopped.
    AppError statement_error() const;
    // Why a statement that ran out of time or was stopped ended.
    AppError cut_short_error() const;
    // A failure to prepare, or the reason behind it when the statement was stopped or called
    // too many functions.
    AppError refusal(AppError prepare_error) const;

    // On the heap: SQLite's callbacks keep its address while this object moves. Declared
    // first, so it outlives the connection.
    std::unique_ptr<SqlStatementWatch> watch_;
    Connection db_;
};

}  // namespace vorn
