#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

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

// A byte vector that leaves the bytes it grows by unset: every byte is written before it is
// read.
using UnzeroedByteBuffer = std::vector<std::uint8_t, LargeBufferAllocator<std::uint8_t>>;

}  // namespace vorn
