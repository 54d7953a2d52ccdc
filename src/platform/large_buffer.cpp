#include "platform/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "platform/thread_budget.hpp"

namespace vorn::large_buffer {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

std::uintptr_t page_size() {
    return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
}

std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t unit) {
    return (value + unit - 1) / unit * unit;
}

}  // namespace

void* map(std::size_t bytes) {
    const std::uintptr_t page = page_size();
    // 4 KiB pages on most machines, 16 or 64 KiB on some: every cut must fall between pages,
    // and a huge page is a whole number of them.
    const std::uintptr_t length = round_up(bytes, page);
    const std::uintptr_t alignment = std::max(kHugePage, page);
    // One alignment more than asked for, so that an aligned start can be cut out of it.
    const std::uintptr_t mapped_length = length + alignment;
    void* mapped =
        ::mmap(nullptr, mapped_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto first = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = round_up(first, alignment);
    if (start > first) ::munmap(mapped, start - first);
    const std::uintptr_t tail = first + mapped_length - (start + length);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(start + length), tail);
    // Only a hint: without it the buffer still works, page by page.
    ::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

void unmap(void* start, std::size_t bytes) noexcept {
    ::munmap(start, round_up(bytes, page_size()));
}

}  // namespace vorn::large_buffer

namespace vorn {
namespace {

// One huge page at a time.
constexpr std::size_t kPiece = std::size_t{2} << 20;

}  // namespace

PageFaulter::PageFaulter(std::span<std::uint8_t> buffer, std::size_t ahead, Helpers helpers)
    : buffer_(buffer), ahead_(ahead), allowed_(ahead) {
    const std::size_t pieces = (buffer.size() + kPiece - 1) / kPiece;
    // More threads than this wait on each other in the host.
    const auto count =
        static_cast<unsigned>(std::min<std::size_t>(thread_budget::kPageFaulters, pieces));
    // With fewer threads, or none, the writer faults the rest of the pages in itself; a thread
    // that fails stops faulting, for the same reason.
    threads_.emplace(
        count, [this] { fault_pieces(); }, helpers);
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
