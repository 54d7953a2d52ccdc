#pragma once

// The page's SQL plugin: SQLite files inside the application's data directory only.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "json/json_value.hpp"
#include "platform/helper_process.hpp"
#include "shell/plugins/sql_helper.hpp"
#include "store/sql_database.hpp"

namespace vorn::shell {

// The file that "sqlite:<relative path>" names inside `data_dir`. Refuses names with control
// characters or that are not UTF-8, other schemes, "..", absolute paths outside the directory,
// symbolic links that lead out of it, the program's own settings and session files, which no
// database may create or read, and the journal and write-ahead files beside a database.
Result<std::filesystem::path> confined_database_path(const std::filesystem::path& data_dir,
                                                     std::string_view db);

// Safe to call from several threads; each database runs one statement at a time, each statement
// in a helper process of its own (sql_helper.hpp), bounded as a whole in time and memory.
class SqlPlugin {
public:
    using DataDir = std::function<Result<std::filesystem::path>()>;

    // Far beyond any query of the small files the page may open, and short of the time the
    // program's own store waits for a lock: the helper, and with it its locks, is gone by then,
    // so a statement that runs away never makes the program's own writes fail.
    static constexpr std::chrono::milliseconds kStatementLimit{2000};

    explicit SqlPlugin(DataDir data_dir,
                       std::chrono::milliseconds statement_limit = kStatementLimit)
        : data_dir_(std::move(data_dir)), statement_limit_(statement_limit) {}

    // A database in memory instead of a file, private to one statement: the page can only
    // select, which finds it empty whatever came before.
    static constexpr std::string_view kInMemory = "sqlite::memory:";
    // A loaded database is a name the page's statements use until it is closed.
    static constexpr std::size_t kMaxLoaded = 4;

    // Refuses, before it waits for a thread, a call that no statement could take: too long a
    // text, too many values or too long a value. Arrays and objects count as their JSON text.
    static Result<void> check_call_size(std::string_view query,
                                        std::span<const json::Value> values);

    // Each answers its JSON value: load the db string (an existing file, or kInMemory; at
    // most kMaxLoaded at once; nothing is opened), select the rows (only statements that change
    // nothing, the file opened read-only), execute [rowsAffected, lastInsertId], close true.
    Result<std::string> load(std::string_view db);
    Result<std::string> select(std::string_view db, std::string_view query,
                               std::span<const json::Value> values);
    Result<std::string> execute(std::string_view db, std::string_view query,
                                std::span<const json::Value> values);
    // Closes one database, or every one when `db` is none; a statement running on it stops.
    // It only marks and signals, so it never waits behind the statements it stops.
    Result<std::string> close(std::optional<std::string_view> db);

private:
    class Slot;
    struct Connection {
        explicit Connection(std::optional<std::filesystem::path> path) : file(std::move(path)) {}
        // One statement at a time.
        std::mutex turn;
        // None: the database in memory.
        const std::optional<std::filesystem::path> file;
        // Under connections_mutex_.
        bool closed = false;
        HelperProcess* running = nullptr;
    };
    Result<std::optional<std::filesystem::path>> resolve(std::string_view db);
    Result<std::shared_ptr<Connection>> loaded(std::string_view db);
    Result<std::string> run(std::string_view db, StatementKind kind, std::string_view query,
                            std::span<const json::Value> values);
    // Ends what runs on it, and keeps anything from running on it again.
    static void close_connection(Connection& connection);

    DataDir data_dir_;
    std::chrono::milliseconds statement_limit_;
    std::mutex connections_mutex_;
    std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections_;
    // Slots held by names being looked at; only a Slot changes it.
    std::size_t opening_ = 0;
};

}  // namespace vorn::shell
