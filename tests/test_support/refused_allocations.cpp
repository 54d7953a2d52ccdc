#include "test_support/refused_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vorn::test {
namespace {

// Plain atomics rather than an object: operator new runs before any constructor and after
// every destructor.
std::atomic<bool> armed = false;
std::atomic<std::size_t> first_refused = 0;
std::atomic<std::size_t> refuse_every = 1;
std::atomic<std::size_t> refuse_from_bytes = 0;
std::atomic<std::size_t> counted_count = 0;
std::atomic<std::size_t> refused_count = 0;

bool refuse(std::size_t size) {
    if (!armed.load(std::memory_order_relaxed)) return false;
    if (size < refuse_from_bytes.load(std::memory_order_relaxed)) return false;
    const std::size_t n = counted_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::size_t first = first_refused.load(std::memory_order_relaxed);
    if (n < first || (n - first) % refuse_every.load(std::memory_order_relaxed) != 0) return false;
    refused_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void* allocate(std::size_t size) {
    if (refuse(size)) throw std::bad_alloc();
    // malloc(0) may answer null, which operator new may not.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

RefusedAllocations::RefusedAllocations(std::size_t first, std::size_t every,
                                       std::size_t min_bytes) {
    counted_count = 0;
    refused_count = 0;
    first_refused = first;
    refuse_every = every;
    refuse_from_bytes = min_bytes;
    armed = true;
}

RefusedAllocations::~RefusedAllocations() {
    armed = false;
}

std::size_t RefusedAllocations::counted() const {
    return counted_count;
}

std::size_t RefusedAllocations::refused() const {
    return refused_count;
}

}  // namespace vorn::test

void* operator new(std::size_t size) {
    return vorn::test::allocate(size);
}
void* operator new[](std::size_t size) {
    return vorn::test::allocate(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
