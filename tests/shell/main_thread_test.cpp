/*
 * Checks that work handed over from a worker thread stays queued until the main context is
 * iterated, and then runs on the iterating thread.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/gtk/main_thread.hpp"

namespace vorn::shell::gtk {
namespace {

TEST(OnMainThread, WorkFromAWorkerWaitsForTheLoopEvenWhenTheLoopIsNotRunning) {
    bool ran = false;
    std::thread::id ran_on;
    std::thread worker([&] {
        on_main_thread([&] {
            ran = true;
            ran_on = std::this_thread::get_id();
        });
    });
    worker.join();
    EXPECT_FALSE(ran);

    // Non-blocking iterations drain the default context until nothing is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace vorn::shell::gtk
