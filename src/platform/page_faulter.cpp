#include "platform/page_faulter.hpp"

#include <sys/mman.h>

#include <algorithm>

namespace vorn {
namespace {

// One huge page at a time.
constexpr std::size_t kPiece = std::size_t{2} << 20;

}  // namespace

PageFaulter::PageFaulter(std::span<std::uint8_t> buffer, std::size_t ahead, unsigned threads)
    : buffer_(buffer), ahead_(ahead), allowed_(ahead) {
    const std::size_t pieces = (buffer.size() + kPiece - 1) / kPiece;
    const auto count = static_cast<unsigned>(std::min<std::size_t>(threads, pieces));
    // With fewer threads, or none, the writer faults the rest of the pages in itself; a thread
    // that fails stops faulting, for the same reason.
    threads_.emplace(count, [this] { fault_pieces(); });
}

PageFaulter::~PageFaulter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    threads_.reset();
}

void PageFaulter::reached(std::size_t offset) {
    {
        std::lock_guard lock(mutex_);
        // Woken a piece at a time, not at every write.
        if (offset + ahead_ < allowed_ + kPiece) return;
        allowed_ = offset + ahead_;
    }
    changed_.notify_all();
}

bool PageFaulter::has_work() const {
    return next_ < buffer_.size() && next_ < allowed_;
}

void PageFaulter::fault_pieces() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || has_work() || next_ >= buffer_.size(); });
        if (stopping_ || next_ >= buffer_.size()) return;
        const std::size_t from = next_;
        next_ += kPiece;
        lock.unlock();
        const std::size_t length = std::min(kPiece, buffer_.size() - from);
        // Only a hint: a kernel without it leaves the faults to the writer.
        const bool faulted = ::madvise(buffer_.data() + from, length, MADV_POPULATE_WRITE) == 0;
        lock.lock();
        if (!faulted) next_ = buffer_.size();
    }
}

}  // namespace vorn
