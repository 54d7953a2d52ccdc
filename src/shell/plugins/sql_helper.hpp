#pragma once

// Each statement of the page runs in a helper process of its own: this program started again
// with kSqlHelperArgument first. The helper opens the database, runs the one statement under
// SqlDatabase's checks and answers. Its starter ends it at the time limit or when the database
// is closed, and the system ends it past its memory and processor time, whatever SQLite was
// doing then, preparing included. Its file locks go with it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "json/json_value.hpp"
#include "platform/helper_process.hpp"

namespace vorn::shell {

inline constexpr std::string_view kSqlHelperArgument = "--vorn-sql-statement";

// What SQLite may hold in the helper, the database in memory included: several times what any
// query of the page's small files needs.
inline constexpr std::size_t kStatementMemory = 64 * 1024 * 1024;
// The helper's address space beyond what the program holds once started: SQLite's heap, the
// request, the answer as it is built and sent, and room for the allocator.
inline constexpr std::size_t kHelperAddedAddressSpace = 256 * 1024 * 1024;
// For the program to load and set its limits, before the statement's time starts: a busy machine
// may take a while. Until then it holds no database, so nobody waits for it.
inline constexpr std::chrono::seconds kHelperStartLimit{10};

enum class StatementKind : std::uint8_t { Select, Execute };

struct Statement {
    StatementKind kind = StatementKind::Select;
    // The confined file, or none for a private database in memory, which lives as long as the
    // statement.
    std::optional<std::filesystem::path> file;
    std::string_view query;
    std::span<const json::Value> values;
};

// Told of the helper once it runs, so that another thread may stop it, and of none once it has
// ended.
using HelperWatch = std::function<void(HelperProcess*)>;

// Runs `statement` in a helper started from `program`, within `limit` from when the helper is
// ready. A select opens its file read-only. The answer is the JSON of select (the rows) or of
// execute ([rowsAffected, lastInsertId]).
Result<std::string> run_in_helper(const char* program, const Statement& statement,
                                  std::chrono::milliseconds limit, const HelperWatch& watch = {});

// For main(), before anything else: when this run is a statement's helper, runs it and answers
// the exit status; none otherwise, having done nothing.
std::optional<int> run_sql_helper_if_asked(int argc, char** argv);

}  // namespace vorn::shell
