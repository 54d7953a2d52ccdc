#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/save_sync_turns.hpp"
#include "test_support/refused_allocations.hpp"

namespace vorn {
namespace {

// A turn is handed on where a sync ends, where memory may have run out: were it to need any,
// the save would stay taken for good and every later sync of it would wait forever.
TEST(SaveSyncTurnsOutOfMemory, HandingATurnOnNeedsNoMemory) {
    // Longer than a string keeps without memory of its own.
    const std::string save = "/home/player/saves/ryujinx/bis/user/save/0000000000000001/0";
    SaveSyncTurns turns;
    std::optional<SaveSyncTurns::Turn> first;
    turns.when_free(save, [&first](SaveSyncTurns::Turn turn) { first.emplace(std::move(turn)); });
    int started = 0;
    for (int i = 0; i < 2; ++i)
        turns.when_free(save, [&started](SaveSyncTurns::Turn) { ++started; });
    {
        const auto refused = test::RefusedAllocations::every(1, 0);
        first.reset();
    }
    EXPECT_EQ(started, 2);
    bool free_again = false;
    turns.when_free(save, [&free_again](SaveSyncTurns::Turn) { free_again = true; });
    EXPECT_TRUE(free_again);
}

}  // namespace
}  // namespace vorn
