/*
 * Compares the bytes moved so far with a ring of earlier totals, to find how many came in the last
 * window.
 */
#include "api/stall_watch.hpp"

namespace vorn::http {

StallWatch::StallWatch(std::chrono::milliseconds window, Clock::time_point start) noexcept
    : window_(window), step_(Clock::duration(window) / kSteps) {
    ring_[0] = {start, 0};
    count_ = 1;
}

bool StallWatch::stalled(Clock::time_point now, std::uint64_t moved) noexcept {
    if (now - sample(count_ - 1).at >= step_) {
        ring_[(first_ + count_) % kSamples] = {now, moved};
        ++count_;
    }
    // Keep the last sample at or before the window's start, and none older.
    const Clock::time_point window_start = now - window_;
    while (count_ >= 2 && sample(1).at <= window_start) {
        first_ = (first_ + 1) % kSamples;
        --count_;
    }
    const Sample& oldest = sample(0);
    // False until the oldest sample is a full window old, so a new transfer gets its whole window.
    // After that, 61,439 bytes is a stall and 61,440 is not.
    return oldest.at <= window_start && moved - oldest.moved < kStallBelowBytes;
}

}  // namespace vorn::http
