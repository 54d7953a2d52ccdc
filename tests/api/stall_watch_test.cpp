#include "api/stall_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace vorn::http {
namespace {

using std::chrono::seconds;

// Bytes moved by a moment of a transfer, in whole seconds from its start.
using Schedule = std::function<std::uint64_t(std::uint64_t second)>;

// The first second at which the watch over a minute calls the transfer stalled, asked as the
// HTTP client asks it while little moves: once a second.
std::optional<std::uint64_t> first_stall(const Schedule& moved_by, std::uint64_t seconds_run) {
    const StallWatch::Clock::time_point start{};
    StallWatch watch(std::chrono::minutes(1), start);
    for (std::uint64_t second = 1; second <= seconds_run; ++second) {
        if (watch.stalled(start + seconds(second), moved_by(second))) return second;
    }
    return std::nullopt;
}

// Slower than 1 KiB a second over a minute is stalled a minute after it fell under that pace,
// however the bytes come: a trickle, bursts that a pace of the moment counts as fast, silence
// after a fast start. At that pace or faster a transfer goes on, however long it takes.
TEST(StallWatch, ATransferSlowerThanAKibASecondOverAMinuteHasStalled) {
    const struct {
        const char* label;
        Schedule moved_by;
        std::optional<std::uint64_t> stalled_at;
    } cases[] = {
        {"nothing, as while waiting for an answer", [](std::uint64_t) { return 0u; }, 60},
        {"1,100 bytes every 50 s", [](std::uint64_t s) { return 1100 * (s / 50 + 1); }, 60},
        {"5 KiB every 50 s", [](std::uint64_t s) { return 5120 * (s / 50 + 1); }, 60},
        {"1,000 bytes a second", [](std::uint64_t s) { return 1000 * s; }, 60},
        {"64 MiB in the first second, then nothing",
         [](std::uint64_t) { return std::uint64_t{64} << 20; }, 61},
        {"1 KiB a second", [](std::uint64_t s) { return 1024 * s; }, std::nullopt},
        {"60 KiB every minute", [](std::uint64_t s) { return 61440 * (s / 60 + 1); }, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_stall(c.moved_by, 600), c.stalled_at) << c.label;
    }
}

// The ring of samples holds the window when the HTTP client asks far more often than once a
// step, or far less.
TEST(StallWatch, AskedOftenOrSeldomItJudgesTheWholeWindow) {
    const StallWatch::Clock::time_point start{};
    for (const auto every : {std::chrono::milliseconds(7), std::chrono::milliseconds(25'000)}) {
        SCOPED_TRACE(every.count());
        StallWatch watch(std::chrono::minutes(1), start);
        std::optional<StallWatch::Clock::duration> stalled_after;
        // 1,100 bytes every 50 s, as before.
        for (auto at = every; at <= std::chrono::minutes(5) && !stalled_after; at += every) {
            const auto moved = 1100 * static_cast<std::uint64_t>(at / seconds(50) + 1);
            if (watch.stalled(start + at, moved)) stalled_after = at;
        }
        ASSERT_TRUE(stalled_after);
        EXPECT_GE(*stalled_after, std::chrono::minutes(1));
        EXPECT_LE(*stalled_after, std::chrono::minutes(1) + every + seconds(1));
    }
}

}  // namespace
}  // namespace vorn::http
