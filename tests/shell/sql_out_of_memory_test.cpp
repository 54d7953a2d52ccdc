// However memory runs out in the page's database calls, each call is answered once, no slot
// among the loaded databases is lost, and no statement's process is left unwaited.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "page_sql_calls.hpp"
#include "shell/plugins/sql.hpp"
#include "test_support/child_processes.hpp"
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

// Each allocation of each call refused in turn, in the router, the plugin, the statement's start
// and the answer alike.
TEST_F(SqlOutOfMemory, EveryPageCallIsAnsweredOnceAndLeavesNoProcess) {
    const std::string& db = names.front();
    const struct {
        const char* command;
        std::string args;
        bool loaded_before;
    } calls[] = {
        {"plugin:sql|load", R"({"db":")" + db + R"("})", false},
        {"plugin:sql|select", R"({"db":")" + db + R"(","query":"SELECT ? AS a","values":["x"]})",
         true},
        {"plugin:sql|close", R"({"db":")" + db + R"("})", true},
        {"plugin:sql|close", "{}", true},
    };
    const auto before = child_processes();
    PageAnswers answers(std::size(calls) * kMostAllocations);
    std::size_t calls_made = 0;
    {
        PageSqlCalls page(sql);
        for (const auto& c : calls) {
            for (std::size_t nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(c.command) + " " + c.args + ", the allocation " +
                             std::to_string(nth) + " refused");
                ASSERT_LT(nth, kMostAllocations);
                ASSERT_TRUE(sql.close(std::nullopt));
                if (c.loaded_before) {
                    ASSERT_TRUE(sql.load(db));
                }
                std::string args(c.args);
                const std::size_t call = calls_made++;
                std::size_t refused = 0;
                {
                    const auto refusal = RefusedAllocations::only(nth);
                    page.call(c.command, std::move(args), answers.channel(call));
                    ASSERT_TRUE(answers.wait_for(call, call + 1, 10s)) << "never answered";
                    refused = refusal.refused();
                }
                ASSERT_EQ(child_processes(), before) << "a statement's process was left";
                if (refused == 0) break;
            }
        }
    }
    // Every thread of the calls has ended: an answer given twice has come by now.
    for (std::size_t call = 0; call < calls_made; ++call)
        ASSERT_EQ(answers.count(call), 1) << "call " << call;
}

}  // namespace
}  // namespace vorn::shell
