/*
 * Hands out chunk numbers through an atomic counter and records their completion under a mutex.
 * Workers call `claim`, then `finish`, which wakes threads blocked in `wait_for`. A failure ends
 * both claiming and waiting.
 */
#include "platform/chunk_board.hpp"

#include <algorithm>

#include "platform/thread_budget.hpp"

namespace vorn {

ChunkBoard::ChunkBoard(std::size_t chunks) : finished_(chunks, false) {}

std::optional<std::size_t> ChunkBoard::claim() {
    if (failed()) return std::nullopt;
    const std::size_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= finished_.size()) return std::nullopt;
    return chunk;
}

bool ChunkBoard::claim_exactly(std::size_t chunk) {
    if (failed()) return false;
    std::size_t expected = chunk;
    return next_.compare_exchange_strong(expected, chunk + 1, std::memory_order_relaxed);
}

void ChunkBoard::finish(std::size_t chunk, bool succeeded) {
    {
        std::lock_guard lock(mutex_);
        if (succeeded) {
            finished_[chunk] = true;
        } else {
            // Set under the mutex so that a waiter cannot test its condition, miss this change and
            // sleep through the notification.
            failed_.store(true, std::memory_order_release);
        }
    }
    changed_.notify_all();
}

bool ChunkBoard::wait_for(std::size_t chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_[chunk] || failed(); });
    return finished_[chunk];
}

unsigned helper_count(std::size_t chunks) {
    const unsigned helpers = thread_budget::helpers_per_call(thread_budget::machine_cores());
    // The calling thread works too, so 4 chunks need at most 3 helpers; zero chunks must not wrap
    // around.
    return static_cast<unsigned>(std::min<std::size_t>(helpers, chunks > 0 ? chunks - 1 : 0));
}

}  // namespace vorn
