#pragma once

#include <chrono>
#include <cstdint>

namespace vorn {

// Whole milliseconds since 1970-01-01T00:00:00 UTC; 0 for any earlier time.
std::int64_t epoch_ms_at(std::chrono::system_clock::time_point time);

// The wall clock (not a monotonic one) read now, in the form of `epoch_ms_at`.
std::int64_t now_epoch_ms();

}  // namespace vorn
