#pragma once

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {

// Whether a call starts the helper threads that it may, or none, as when the system refuses
// every one. Tests take the second route, which must give the same result.
enum class Helpers : bool { AsBudgeted, NoneStarted };

// The helper threads of one call: at most `count`, each running its own copy of `work` once,
// all joined when this goes, so that none outlives the call that made them. When the system
// refuses a thread, fewer run; the work must be shared so that the calling thread alone could
// finish it. An exception that leaves a helper's work ends that helper alone, never the
// process: the first one is kept, and `join` throws it on the calling thread, as though that
// thread had done the work itself.
class HelperThreads {
public:
    template <class Work>
    HelperThreads(unsigned count, const Work& work, Helpers helpers = Helpers::AsBudgeted) {
        if (helpers == Helpers::NoneStarted) return;
        threads_.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this, work]() mutable { run_caught(work); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    // Waits for every helper; then throws the first exception that left a helper's work.
    void join() {
        threads_.clear();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    template <class Work>
    void run_caught(Work& work) noexcept {
        try {
            work();
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
    }

    std::mutex mutex_;
    std::exception_ptr failure_;  // guarded by mutex_ while helpers run
    // Last, so that the helpers are joined before what they use goes.
    std::vector<std::jthread> threads_;
};

}  // namespace vorn
