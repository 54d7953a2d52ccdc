/*
 * Checks the conversion of a clock time to milliseconds since 1970 on fixed times, then the
 * reading of the current time against the system clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "sync/epoch_clock.hpp"

namespace vorn {
namespace {

TEST(NowEpochMs, CountsWholeMillisecondsAndNothingBefore1970) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    const struct {
        system_clock::time_point time;
        std::int64_t expected;
    } cases[] = {
        {epoch, 0},
        {epoch + duration_cast<system_clock::duration>(nanoseconds(1'999'900'000)), 1999},
        {epoch - duration_cast<system_clock::duration>(nanoseconds(1'000)), 0},
        {system_clock::from_time_t(-86400 * 180), 0},
        {system_clock::from_time_t(1'700'000'000) + milliseconds(123), 1'700'000'000'123},
    };
    // A microsecond before the epoch and 180 days before it both give 0, while 1999.9 ms lose
    // their fraction and give 1999.
    for (const auto& c : cases) {
        EXPECT_EQ(epoch_ms_at(c.time), c.expected) << c.time.time_since_epoch().count();
    }
}

TEST(NowEpochMs, ReadsTheWallClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Read after the reference time, so it can be lower only if the clock is set back in between.
    const std::int64_t now = now_epoch_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60'000);
}

}  // namespace
}  // namespace vorn
