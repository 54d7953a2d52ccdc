/*
 * Checks that an exception thrown in a helper thread reaches the caller through join, and ends
 * nothing when nobody joins.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "platform/helper_threads.hpp"

namespace vorn {
namespace {

TEST(HelperThreads, AHelperThatThrowsEndsAloneAndJoinThrowsItOnTheCaller) {
    HelperThreads helpers(3, [] { throw std::runtime_error("helper failed"); });
    EXPECT_THROW(
        {
            try {
                helpers.join();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "helper failed");
                // Thrown on so that the outer EXPECT_THROW sees it too.
                throw;
            }
        },
        std::runtime_error);
    // Dropped without a join, a failure ends nothing either.
    HelperThreads dropped(2, [] { throw std::bad_alloc(); });
}

}  // namespace
}  // namespace vorn
