/*
 * Runs the test program, which can also play two other parts, chosen by its arguments: the SQL
 * helper, or a process that starts an endless statement.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "shell/plugins/sql.hpp"
#include "shell/plugins/sql_helper.hpp"
#include "statement_starter.hpp"

namespace {

int start_an_endless_statement(const std::filesystem::path& data_dir) {
    using namespace std::chrono_literals;
    using vorn::shell::SqlPlugin;
    SqlPlugin sql([data_dir]() -> vorn::Result<std::filesystem::path> { return data_dir; }, 10min);
    constexpr std::string_view kDb = "sqlite:endless.db";
    if (!sql.load(kDb)) return 1;
    const std::vector<vorn::json::Value> none;
    return sql.select(kDb, vorn::test::kCountsForever, none) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The helper check comes first and returns its own exit status, so GoogleTest never sees a
    // helper's arguments.
    if (auto status = vorn::shell::run_sql_helper_if_asked(argc, argv)) return *status;
    if (argc == 3 && std::string_view(argv[1]) == vorn::test::kStartAnEndlessStatement)
        return start_an_endless_statement(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
