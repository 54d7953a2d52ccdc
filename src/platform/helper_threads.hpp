#pragma once

#include <system_error>
#include <thread>
#include <vector>

namespace vorn {

// The helper threads of one call: at most `count`, each running its own copy of `work` once,
// all joined when this goes, so that none outlives the call that made them. When the system
// refuses a thread, fewer run; the work must be shared so that the calling thread alone could
// finish it.
class HelperThreads {
public:
    template <class Work>
    HelperThreads(unsigned count, const Work& work) {
        threads_.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            try {
                threads_.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

private:
    std::vector<std::jthread> threads_;
};

}  // namespace vorn
