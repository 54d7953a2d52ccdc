#pragma once

// A SQLite file opened for the page's SQL plugin: plain statements with their values bound as
// parameters, never spliced into the text. The program's own store does not use it.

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

struct SqlExecution {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_id = 0;
};

class SqlDatabase {
public:
    // Creates the file when it is missing; URI file names are not interpreted.
    static Result<SqlDatabase> open(const std::filesystem::path& path);
    // A private database that lives only as long as this object, with no file at all.
    static Result<SqlDatabase> open_in_memory();

    SqlDatabase(SqlDatabase&&) noexcept;
    SqlDatabase& operator=(SqlDatabase&&) noexcept;
    ~SqlDatabase();

    // The rows of one statement as a compact JSON array of objects keyed by column name, in
    // column order. Refuses a statement that would change anything.
    Result<std::string> select(std::string_view sql, std::span<const json::Value> values);
    Result<SqlExecution> execute(std::string_view sql, std::span<const json::Value> values);

private:
    using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
    static Result<SqlDatabase> open_name(const char* name);
    explicit SqlDatabase(Connection db) : db_(std::move(db)) {}
    Connection db_;
};

}  // namespace vorn
