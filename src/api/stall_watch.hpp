#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::http {

// A transfer that moves fewer bytes than this in its stall window has stalled: 1 KiB a second
// over the minute the archive transfers are given. A shorter window asks a faster pace.
inline constexpr std::uint64_t kStallBelowBytes = 60 * 1024;

// Tells when a transfer has stalled, judged over the whole window rather than by a rate of the
// moment, so that neither a trickle nor bursts some way apart keep a slower transfer going.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(std::chrono::milliseconds window, Clock::time_point start) noexcept;

    // `moved`: every byte the transfer has moved by `now`, both ways together. True once the
    // last window, from `start` on, moved fewer than kStallBelowBytes.
    bool stalled(Clock::time_point now, std::uint64_t moved) noexcept;

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t moved = 0;
    };
    // Samples at least a step apart, a sixtieth of the window, so that the window is judged to
    // within a step: the ring holds a window's worth, the one just before it and the newest.
    static constexpr std::size_t kSteps = 60;
    static constexpr std::size_t kSamples = 64;
    static_assert(kSamples >= kSteps + 2);

    const Sample& sample(std::size_t index) const { return ring_[(first_ + index) % kSamples]; }

    Clock::duration window_;
    Clock::duration step_;
    std::array<Sample, kSamples> ring_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace vorn::http
