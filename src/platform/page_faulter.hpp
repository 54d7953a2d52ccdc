#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "platform/helper_threads.hpp"

namespace vorn {

// Faults the pages of a buffer in on a few helper threads ahead of the one thread that fills
// it. On a virtual machine a page that has not been touched for a while costs more to fault in
// than to fill, and several threads fault pages in several times faster than the writer meeting
// them one by one. Never more than `ahead` bytes past what the writer has reached, so that a
// length announced but never sent costs no memory. At most `threads` of them, none for zero;
// they are joined when this goes.
class PageFaulter {
public:
    PageFaulter(std::span<std::uint8_t> buffer, std::size_t ahead, unsigned threads);
    ~PageFaulter();
    PageFaulter(const PageFaulter&) = delete;
    PageFaulter& operator=(const PageFaulter&) = delete;

    // The writer has filled the buffer up to `offset`.
    void reached(std::size_t offset);

private:
    bool has_work() const;
    void fault_pieces();

    std::span<std::uint8_t> buffer_;
    std::size_t ahead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t allowed_;   // guarded by mutex_, as are the two below
    std::size_t next_ = 0;  // the first byte no thread has taken yet
    bool stopping_ = false;
    std::optional<HelperThreads> threads_;  // last, so that they start once the rest exists
};

}  // namespace vorn
