/*
 * Converts system clock readings to millisecond counts by truncation, after a sign check that
 * keeps the result from going negative.
 */
#include "sync/epoch_clock.hpp"

namespace vorn {

std::int64_t epoch_ms_at(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_epoch_ms() {
    return epoch_ms_at(std::chrono::system_clock::now());
}

}  // namespace vorn
