#include "commands/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "test_support/gate.hpp"

namespace vorn::commands {
namespace {

// A burst larger than the pool runs on as many threads as it allows, the rest waiting their turn.
TEST(WorkerPool, AtMostItsLimitOfTasksRunAtOnceAndEveryOneRuns) {
    test::Gate gate;
    std::atomic<int> running = 0;
    std::atomic<int> most_running = 0;
    std::atomic<int> finished = 0;
    {
        WorkerPool pool(3);
        for (int i = 0; i < 10; ++i) {
            pool.post([&] {
                const int now = ++running;
                int most = most_running;
                while (now > most && !most_running.compare_exchange_weak(most, now)) {
                }
                gate.pass();
                --running;
                ++finished;
            });
        }
        EXPECT_TRUE(gate.wait_for_arrivals(3));
        gate.release();
        EXPECT_EQ(pool.thread_count(), 3u);
    }  // the pool finishes every task before it is gone
    EXPECT_EQ(finished, 10);
    EXPECT_EQ(most_running, 3);
}

// What waits holds memory until it runs, so a bounded post refuses rather than queue more.
TEST(WorkerPool, ABoundedPostRefusesATaskBeyondThoseAllowedToWait) {
    test::Gate gate;
    std::atomic<int> finished = 0;
    {
        WorkerPool pool(1);
        pool.post([&] {
            gate.pass();
            ++finished;
        });
        ASSERT_TRUE(gate.wait_for_arrivals(1));
        EXPECT_TRUE(pool.try_post([&] { ++finished; }, 2));
        EXPECT_TRUE(pool.try_post([&] { ++finished; }, 2));
        EXPECT_FALSE(pool.try_post([&] { ++finished; }, 2));
        gate.release();
    }
    EXPECT_EQ(finished, 3);
}

TEST(WorkerPool, ATaskThatThrowsEndsOnlyItself) {
    std::promise<void> next_ran;
    WorkerPool pool(1);
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([] { throw 7; });
    pool.post([&] { next_ran.set_value(); });
    EXPECT_EQ(next_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace vorn::commands
