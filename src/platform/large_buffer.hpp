#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "platform/helper_threads.hpp"

namespace vorn {

namespace large_buffer {

// Below this a buffer comes from the ordinary heap.
inline constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

// Pages straight from the kernel, aligned for huge pages; throws std::bad_alloc.
void* map(std::size_t bytes);
void unmap(void* start, std::size_t bytes) noexcept;

}  // namespace large_buffer

// Memory for buffers that may run to gigabytes, such as a save's whole archive. Large ones are
// mapped straight from the kernel, in huge pages where it allows: on a virtual machine each page
// fault is costly, and a gigabyte is a quarter of a million small pages. Freeing gives them back
// at once. The vector leaves bytes it grows by unset, so none are written twice; every byte must
// be written before it is read.
template <class T>
class LargeBufferAllocator {
public:
    using value_type = T;

    LargeBufferAllocator() = default;
    template <class U>
    explicit LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < large_buffer::kMappedFrom) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(large_buffer::map(bytes));
    }

    void deallocate(T* start, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < large_buffer::kMappedFrom) {
            ::operator delete(start);
        } else {
            large_buffer::unmap(start, bytes);
        }
    }

    // Only the construction without a value is ours; with one, the vector's own applies.
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }

    friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator&) {
        return true;
    }
};

using ByteBuffer = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

// Faults the pages of a buffer in on a few helper threads ahead of the one thread that fills
// it. On a virtual machine a page that has not been touched for a while costs more to fault in
// than to fill, and several threads fault pages in several times faster than the writer meeting
// them one by one. Never more than `ahead` bytes past what the writer has reached, so that a
// length announced but never sent costs no memory. The threads are joined when this goes.
class PageFaulter {
public:
    PageFaulter(std::span<std::uint8_t> buffer, std::size_t ahead,
                Helpers helpers = Helpers::AsBudgeted);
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
