// However memory runs out in the page's database calls, no slot among the loaded databases is
// lost.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "json/json_value.hpp"
#include "shell/plugins/sql.hpp"
#include "test_support/files.hpp"
#include "test_support/refused_allocations.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RefusedAllocations;

// Far beyond the allocations of any one call here: a scan that gets there never ends.
constexpr std::size_t kMostAllocations = 5000;

class SqlOutOfMemory : public testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < SqlPlugin::kMaxLoaded; ++i) {
            names.push_back("sqlite:page" + std::to_string(i) + ".db");
            write_text(dir.path() / ("page" + std::to_string(i) + ".db"), "");
        }
    }

    TempDir dir;
    std::vector<std::string> names;
    SqlPlugin sql{[this]() -> Result<fs::path> { return dir.path(); }};
};

TEST_F(SqlOutOfMemory, ALoadThatRunsOutOfMemoryGivesItsSlotBack) {
    for (std::size_t nth = 1; nth < kMostAllocations; ++nth) {
        SCOPED_TRACE("the allocation " + std::to_string(nth) + " refused");
        std::size_t refused = 0;
        {
            const auto refusal = RefusedAllocations::only(nth);
            try {
                (void)sql.load(names.front());
            } catch (const std::bad_alloc&) {
            }
            refused = refusal.refused();
        }
        ASSERT_TRUE(sql.close(std::nullopt));
        // Once memory is back, every slot is free.
        for (const std::string& name : names) {
            auto loaded = sql.load(name);
            ASSERT_TRUE(loaded) << name << ": " << loaded.error().message();
        }
        ASSERT_TRUE(sql.close(std::nullopt));
        if (refused == 0) return;
    }
    FAIL() << "the load never ran without a refusal";
}

}  // namespace
}  // namespace vorn::shell
