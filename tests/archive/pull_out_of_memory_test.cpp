/*
 * Pulls an archive over a save again and again, letting memory run out one allocation later each
 * time, and checks that the save ends up wholly old or wholly new. Each round rebuilds the old
 * save, tries the pull under the limit, then lets resolve_stopped_pulls settle what the journal
 * holds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <new>

#include "archive/archive_fixtures.hpp"
#include "archive/pull_recovery.hpp"
#include "archive/save_unpack.hpp"
#include "test_support/refused_allocations.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::Tree;

// Between them the two trees cover files changed, removed and added, a new folder, and a file
// whose name becomes a folder.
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
    // Round 1 refuses the first allocation and all after it, round 2 starts at the second, and so
    // on; the loop ends once a pull succeeds with none refused.
    for (std::size_t refused_from = 1; !pulled_within_the_limit; ++refused_from) {
        SCOPED_TRACE(refused_from);
        fs::remove_all(save);
        fs::remove_all(journals);
        testing::write_tree(save, kOld);
        auto packed = pack_hashed_folder_archive(save);
        ASSERT_TRUE(packed);
        UnpackOptions options;
        options.journal_folder = journals;
        options.journal_key = "save";
        options.flush = Flush::EachFile;

        {
            auto refusals = test::RefusedAllocations::from(refused_from);
            try {
                pulled_within_the_limit =
                    unpack_archive_mirror(*archive, save, packed->seen, options).has_value() &&
                    refusals.refused() == 0;
            } catch (const std::bad_alloc&) {
            }
        }

        // Runs after the block above has ended, so that the recovery has memory again.
        ASSERT_TRUE(resolve_stopped_pulls(journals, "save", save));
        const Tree now = testing::tree_of(save);
        EXPECT_TRUE(now == kOld || now == kNew) << ::testing::PrintToString(now);
        EXPECT_TRUE(!fs::exists(journals) || fs::is_empty(journals));
    }
}

}  // namespace
}  // namespace vorn
