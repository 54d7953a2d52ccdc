#pragma once

#include <cstddef>
#include <limits>

namespace vorn::test {

// For the guard's lifetime, allocations made through operator new, on any thread, are counted
// from 1 and some of them throw std::bad_alloc. Only in a test program that links
// refused_allocations.cpp, which replaces operator new. One guard at a time.
class RefusedAllocations {
public:
    // Every `every`-th allocation of at least `min_bytes` bytes: memory that keeps running out.
    static RefusedAllocations every(std::size_t every, std::size_t min_bytes) {
        return RefusedAllocations(every, every, min_bytes);
    }
    // The `nth` allocation and every one after it: memory that has run out for good.
    static RefusedAllocations from(std::size_t nth) { return RefusedAllocations(nth, 1, 0); }
    // The `nth` allocation alone; none while `nth` is 0, which only counts them.
    static RefusedAllocations only(std::size_t nth) {
        return RefusedAllocations(nth == 0 ? kNever : nth, kNever, 0);
    }

    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;
    ~RefusedAllocations();

    // How many allocations were counted, and how many of them refused, so far.
    std::size_t counted() const;
    std::size_t refused() const;

private:
    static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
    RefusedAllocations(std::size_t first, std::size_t every, std::size_t min_bytes);
};

}  // namespace vorn::test
