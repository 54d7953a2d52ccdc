/*
 * Replaces the program's global operator new and operator delete so that a test can make chosen
 * allocations fail. Each form of new goes through allocate or allocate_aligned, which ask refuse
 * before they request memory, and the nothrow forms turn the resulting std::bad_alloc into null.
 * The guard's constructor writes its settings into atomics shared by the whole program and arms
 * them, and its destructor disarms them. A second guard alive at the same time would overwrite the
 * settings and counts of the first.
 */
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
// The divisor in refuse, so it must not be zero while armed.
std::atomic<std::size_t> refuse_every = 1;
std::atomic<std::size_t> refuse_from_bytes = 0;
std::atomic<std::size_t> counted_count = 0;
std::atomic<std::size_t> refused_count = 0;

bool refuse(std::size_t size) {
    if (!armed.load(std::memory_order_relaxed)) return false;
    if (size < refuse_from_bytes.load(std::memory_order_relaxed)) return false;
    // fetch_add returns the value before the addition, so the first counted allocation gets n = 1.
    // Threads that allocate at the same time still get different numbers.
    const std::size_t n = counted_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::size_t first = first_refused.load(std::memory_order_relaxed);
    // The test against first must come before the subtraction, which would wrap on unsigned
    // values. With every(3, 0), first and step are 3, so 3, 6 and 9 are refused; with from(5) the
    // step is 1, so 5, 6, 7 and on are; with only(5) the step is the largest size_t, so 5 alone
    // is.
    if (n < first || (n - first) % refuse_every.load(std::memory_order_relaxed) != 0) return false;
    refused_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void* allocate(std::size_t size) {
    if (refuse(size)) throw std::bad_alloc();
    // malloc(0) may answer null, which operator new may not.
    void* block = std::malloc(size == 0 ? 1 : size);
    // Real exhaustion throws the same exception but does not add to refused_count.
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (refuse(size)) throw std::bad_alloc();
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc takes only whole multiples of the alignment.
    const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
    // For 20 bytes at alignment 16, rounded is 35 / 16 * 16 = 32. A size of zero asks for one
    // whole alignment.
    void* block = std::aligned_alloc(align, rounded);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

// Takes a callable so that the plain and the aligned nothrow forms share one handler. An exception
// other than std::bad_alloc would end the program here, because the function is noexcept.
template <class Allocate>
void* allocate_or_null(Allocate allocate) noexcept {
    try {
        return allocate();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

RefusedAllocations::RefusedAllocations(std::size_t first, std::size_t every,
                                       std::size_t min_bytes) {
    counted_count = 0;
    refused_count = 0;
    first_refused = first;
    refuse_every = every;
    refuse_from_bytes = min_bytes;
    // Arming comes last, once the counts are zeroed and the settings are in place.
    armed = true;
}

RefusedAllocations::~RefusedAllocations() {
    // The counts stay as they are until the next guard zeroes them.
    armed = false;
}

// Requests below min_bytes are not in this count; refused ones are.
std::size_t RefusedAllocations::counted() const {
    return counted_count;
}

std::size_t RefusedAllocations::refused() const {
    return refused_count;
}

}  // namespace vorn::test

// Every form, so that each block is given and taken back by these alone (AddressSanitizer
// tells its own blocks from these).
void* operator new(std::size_t size) {
    return vorn::test::allocate(size);
}
void* operator new[](std::size_t size) {
    return vorn::test::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return vorn::test::allocate_or_null([size] { return vorn::test::allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return vorn::test::allocate_or_null([size] { return vorn::test::allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return vorn::test::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return vorn::test::allocate_aligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return vorn::test::allocate_or_null(
        [=] { return vorn::test::allocate_aligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return vorn::test::allocate_or_null(
        [=] { return vorn::test::allocate_aligned(size, alignment); });
}

// free takes blocks from malloc and from aligned_alloc alike, and ignores null, so the forms below
// can disregard their size and alignment arguments.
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
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
