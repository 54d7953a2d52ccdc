#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "json/json_value.hpp"
#include "store/sql_database.hpp"

namespace vorn {

// Returns once a statement of another connection reads the database at `path`: until then a
// connection of its own can take the file for itself. Fails when `still_running` says that the
// statement has ended first.
template <class StillRunning>
void wait_until_read_by_another(const std::filesystem::path& path, StillRunning still_running) {
    using namespace std::chrono_literals;
    const std::vector<json::Value> none;
    auto probe = SqlDatabase::open(path, 20ms);
    ASSERT_TRUE(probe);
    while (probe->execute("BEGIN EXCLUSIVE", none)) {
        ASSERT_TRUE(probe->execute("ROLLBACK", none));
        ASSERT_TRUE(still_running()) << "the statement ended before it read the database";
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace vorn
