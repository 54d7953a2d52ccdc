#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorn::test {

// Holds the threads that reach it until the test releases them, and counts them: a test can
// keep calls in flight and know that they are. Every wait is bounded, so a fault fails the
// test instead of hanging it.
class Gate {
public:
    // Counts the caller in, then waits for release(). False when `limit` passed first.
    bool pass(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        return changed_.wait_for(lock, limit, [this] { return released_; });
    }

    // Counts the caller in without waiting.
    void arrive() {
        std::lock_guard lock(mutex_);
        ++arrived_;
        changed_.notify_all();
    }

    // False when fewer than `count` have arrived within `limit`.
    bool wait_for_arrivals(int count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool released_ = false;
};

}  // namespace vorn::test
