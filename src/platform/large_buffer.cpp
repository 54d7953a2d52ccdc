#include "platform/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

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
    // The cuts are offsets into the mapping, so every pointer stays one derived from it.
    const auto first = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t head = round_up(first, alignment) - first;
    const std::uintptr_t tail = mapped_length - head - length;
    char* const start = static_cast<char*>(mapped) + head;
    if (head > 0) ::munmap(mapped, head);
    if (tail > 0) ::munmap(start + length, tail);
    // Only a hint: without it the buffer still works, page by page.
    ::madvise(start, length, MADV_HUGEPAGE);
    return start;
}

void unmap(void* start, std::size_t bytes) noexcept {
    ::munmap(start, round_up(bytes, page_size()));
}

}  // namespace vorn::large_buffer
