// A program of its own: it replaces the allocator, so that memory can run out anywhere in a pull.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "archive/archive_fixtures.hpp"
#include "archive/save_unpack.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// Allocations left before every one fails; negative: no limit.
std::atomic<long> allocations_left{-1};

void* allocate(std::size_t size) {
    for (long left = allocations_left.load(); left >= 0;) {
        if (left == 0) throw std::bad_alloc();
        if (allocations_left.compare_exchange_weak(left, left - 1)) break;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::Tree;

const Tree kOld = {{"a.sav", "old a"},
                   {"gone.sav", "old gone"},
                   {"sub/", ""},
                   {"sub/c.sav", "old c"},
                   {"was_file", "a file"}};
const Tree kNew = {{"a.sav", "new a"}, {"fresh.sav", "new fresh"},
                   {"newdir/", ""},    {"newdir/d.sav", "new d"},
                   {"sub/", ""},       {"sub/c.sav", "new c"},
                   {"was_file/", ""},  {"was_file/x.sav", "in a folder"}};

// Memory that runs out at any allocation of a pull, and stays out: the pull stops, and the save
// is left whole, old or new, with nothing under a temporary name, once the next sync has
// resolved what the pull's journal holds.
TEST(PullOutOfMemory, MemoryRunningOutAnywhereLeavesTheSaveWholeAndNoTemporaryName) {
    TempDir dir;
    const fs::path save = dir.path() / "save";
    const fs::path journals = dir.path() / "journals";
    TempDir other;
    testing::write_tree(other.path(), kNew);
    auto archive = testing::archive_bytes(other.path());
    ASSERT_TRUE(archive);

    bool pulled_within_the_limit = false;
    for (long allowed = 0; !pulled_within_the_limit; ++allowed) {
        SCOPED_TRACE(allowed);
        fs::remove_all(save);
        fs::remove_all(journals);
        testing::write_tree(save, kOld);
        auto packed = pack_hashed_folder_archive(save);
        ASSERT_TRUE(packed);
        UnpackOptions options;
        options.journal_folder = journals;
        options.journal_key = "save";
        options.flush = Flush::EachFile;

        allocations_left = allowed;
        try {
            pulled_within_the_limit =
                unpack_archive_mirror(*archive, save, packed->seen, options).has_value() &&
                allocations_left > 0;
        } catch (const std::bad_alloc&) {
        }
        allocations_left = -1;

        ASSERT_TRUE(resolve_stopped_pulls(journals, "save", save, {}, MissingSave::JournalGoes));
        const Tree now = testing::tree_of(save);
        EXPECT_TRUE(now == kOld || now == kNew) << ::testing::PrintToString(now);
        EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
    }
}

}  // namespace
}  // namespace vorn
