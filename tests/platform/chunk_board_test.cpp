/*
 * Runs work_all_chunks on a ChunkBoard and checks who did the work and how a failure comes back.
 * The work functions compare their thread's id with the caller's to tell helpers apart. Counters
 * that several threads touch are atomic.
 */
#include "platform/chunk_board.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/helper_threads.hpp"

namespace vorn {
namespace {

TEST(WorkAllChunks, EveryChunkIsWorkedOnceWithHelpersOrWithoutAny) {
    for (const Helpers helpers : {Helpers::AsBudgeted, Helpers::NoneStarted}) {
        std::vector<std::atomic<int>> worked(300);
        std::atomic<int> on_other_threads = 0;
        const auto caller = std::this_thread::get_id();
        ChunkBoard board(worked.size());
        auto work = [&](std::size_t chunk) {
            ++worked[chunk];
            if (std::this_thread::get_id() != caller) ++on_other_threads;
            return true;
        };
        work_all_chunks(board, work, helpers);
        EXPECT_FALSE(board.failed());
        for (const auto& count : worked)
            EXPECT_EQ(count, 1);
        if (helpers == Helpers::NoneStarted) {
            EXPECT_EQ(on_other_threads, 0);
        }
    }
}

// Only helpers fail, and the calling thread holds any chunk it takes until one has, so that it
// cannot finish the job alone first.
TEST(WorkAllChunks, AChunkThatThrowsOnAHelperStopsTheJobAndIsThrownOnTheCaller) {
    // With no helper the caller would do every chunk itself and nothing would throw.
    if (helper_count(64) == 0) GTEST_SKIP() << "a machine of one core starts no helpers";
    const auto caller = std::this_thread::get_id();
    ChunkBoard board(64);
    auto work = [&](std::size_t) -> bool {
        if (std::this_thread::get_id() != caller) throw std::bad_alloc();
        // The wait is bounded for each chunk at 3000 rounds of 10 ms, about 30 seconds, so helpers
        // that never fail give a failed test and not a hang.
        for (int waited = 0; !board.failed() && waited < 3000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    };
    EXPECT_THROW(work_all_chunks(board, work), std::bad_alloc);
    EXPECT_TRUE(board.failed());
}

}  // namespace
}  // namespace vorn
