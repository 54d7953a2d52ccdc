#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "archive/save_unpack.hpp"
#include "test_support/refusals.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unpack_as_found.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::archive_bytes;
using testing::Bytes;
using testing::Tree;
using testing::tree_of;
using testing::tree_without_temporary_names;
using testing::write_file;
using testing::write_tree;

// A save before a pull and the version the pull brings, which between them need every kind of
// step: a file dropped, a folder where a file goes and a file where a folder goes, new folders,
// replaced files, new files, and a file that stays as it is.
const Tree kOld = {
    {"a.sav", "old a"},
    {"b.sav", "old b"},
    {"gone.sav", "old gone"},
    {"keep.sav", "same"},
    {"sub/", ""},
    {"sub/c.sav", "old c"},
    {"was_dir/", ""},
    {"was_dir/inner.sav", "in a folder"},
    {"was_file", "a file"},
};
const Tree kNew = {
    {"a.sav", "new a"},
    {"b.sav", "new bee"},
    {"fresh.sav", "new fresh"},
    {"keep.sav", "same"},
    {"newdir/", ""},
    {"newdir/deep/", ""},
    {"newdir/deep/d.sav", "new d"},
    {"sub/", ""},
    {"sub/c.sav", "new c"},
    {"was_dir", "now a file"},
    {"was_file/", ""},
    {"was_file/x.sav", "now in a folder"},
};

// The pass's steps for these two versions, in the order it takes them.
const std::vector<std::pair<PassStepKind, std::string>> kSteps = {
    {PassStepKind::Drop, "gone.sav"},      {PassStepKind::Clear, "was_dir"},
    {PassStepKind::Clear, "was_file"},     {PassStepKind::NewFolder, "newdir"},
    {PassStepKind::NewFolder, "was_file"}, {PassStepKind::Replace, "a.sav"},
    {PassStepKind::Replace, "b.sav"},      {PassStepKind::Replace, "sub/c.sav"},
    {PassStepKind::NewFile, "fresh.sav"},  {PassStepKind::NewFile, "was_dir"},
};

// Rewrites a file in place with bytes of the same size and puts its modification time back: only
// its change time tells.
void rewrite_keeping_size_and_time(const fs::path& path, std::string_view content) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_file(path, content);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct PullRoute {
    RenameRoute renames;
    Flush flush;
    const char* name;
};

void PrintTo(const PullRoute& route, std::ostream* out) {
    *out << route.name;
}

using StepAction = std::function<StepTurn(const fs::path& save)>;

// A pull of kNew over a save holding kOld, as a sync makes it after its own pack, on each route
// that a file system may make it take.
class PullPass : public ::testing::TestWithParam<PullRoute> {
protected:
    void SetUp() override {
        write_tree(save(), kOld);
        TempDir other;
        write_tree(other.path(), kNew);
        auto bytes = archive_bytes(other.path());
        ASSERT_TRUE(bytes);
        new_version = std::move(*bytes);
    }

    fs::path save() const { return dir.path() / "save"; }
    fs::path journals() const { return dir.path() / "journals"; }
    std::string shown(std::string_view relative) const { return (save() / relative).string(); }

    Result<void> pull(std::function<StepTurn(const PassStepView&)> at_step = {}) {
        auto packed = pack_hashed_folder_archive(save());
        if (!packed) return fail(packed.error());
        UnpackOptions options;
        options.journal_folder = journals();
        options.flush = GetParam().flush;
        options.renames = GetParam().renames;
        options.before_step = std::move(at_step);
        return unpack_archive_mirror(new_version, save(), packed->seen, options);
    }

    // `action` at the one step of this kind and target; every other step goes.
    std::function<StepTurn(const PassStepView&)> at(PassStepKind kind, std::string target,
                                                    StepAction action) {
        return [this, kind, target = std::move(target),
                action = std::move(action)](const PassStepView& step) {
            if (step.kind != kind || step.target != target) return StepTurn{};
            return action(save());
        };
    }

    std::size_t journal_count() const {
        if (!fs::exists(journals())) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(journals()), fs::directory_iterator()));
    }

    TempDir dir;
    Bytes new_version;
};

INSTANTIATE_TEST_SUITE_P(
    EveryRoute, PullPass,
    ::testing::Values(
        PullRoute{RenameRoute::AsTheSystemAllows, Flush::FileSystem, "AsTheSystemAllows"},
        PullRoute{RenameRoute::WithoutExchange, Flush::EachFile, "WithoutExchange"},
        PullRoute{RenameRoute::WithoutNoReplace, Flush::EachFile, "WithoutNoReplace"}),
    [](const ::testing::TestParamInfo<PullRoute>& route) { return std::string(route.param.name); });

TEST_P(PullPass, EveryStepInItsOrderMakesTheSaveTheNewVersion) {
    std::vector<std::pair<PassStepKind, std::string>> taken;
    auto pulled = pull([&](const PassStepView& step) {
        EXPECT_EQ(step.index, taken.size());
        taken.emplace_back(step.kind, std::string(step.target));
        return StepTurn{};
    });
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(taken, kSteps);
    EXPECT_EQ(tree_of(save()), kNew);
    EXPECT_EQ(journal_count(), 0u);
}

// Whatever stops the pass, the save ends as it was, with what the emulator wrote meanwhile.
TEST_P(PullPass, AStopAnywhereLeavesTheSaveAsItWasWithWhatTheEmulatorWrote) {
    const std::string changed = "I/O error: the save changed while it was being synced; sync again";
    using Write = std::function<void(const fs::path& save)>;
    const auto go = [](Write write) -> StepAction {
        return [write = std::move(write)](const fs::path& save) {
            write(save);
            return StepTurn{};
        };
    };
    const auto refuse = [](int error, Write write = {}) -> StepAction {
        return [error, write = std::move(write)](const fs::path& save) {
            if (write) write(save);
            return StepTurn{StepTurn::Do::FailWith, error};
        };
    };
    struct Case {
        const char* label;
        PassStepKind kind;
        const char* target;
        StepAction action;
        Tree written;  // by the emulator, over kOld
        std::string message;
    };
    const Case cases[] = {
        {"a file the pass reaches later rewritten, its size and time kept",
         PassStepKind::Drop,
         "gone.sav",
         go([](const fs::path& save) { rewrite_keeping_size_and_time(save / "b.sav", "OLD B"); }),
         {{"b.sav", "OLD B"}},
         changed},
        {"the step's own file written after its look",
         PassStepKind::Replace,
         "a.sav",
         go([](const fs::path& save) { write_file(save / "a.sav", "played on a"); }),
         {{"a.sav", "played on a"}},
         changed},
        {"the step's own file replaced after its look",
         PassStepKind::Replace,
         "b.sav",
         go([](const fs::path& save) {
             write_file(save / "b.next", "replaced b");
             fs::rename(save / "b.next", save / "b.sav");
         }),
         {{"b.sav", "replaced b"}},
         changed},
        {"a file made where a new one goes",
         PassStepKind::NewFile,
         "fresh.sav",
         go([](const fs::path& save) { write_file(save / "fresh.sav", "the emulator's"); }),
         {{"fresh.sav", "the emulator's"}},
         changed},
        {"a file written in a folder that goes",
         PassStepKind::Clear,
         "was_dir",
         go([](const fs::path& save) {
             write_file(save / "was_dir" / "inner.sav", "played in a folder");
         }),
         {{"was_dir/inner.sav", "played in a folder"}},
         changed},
        {"a file added in a folder that goes",
         PassStepKind::Clear,
         "was_dir",
         go([](const fs::path& save) { write_file(save / "was_dir" / "added.sav", "added"); }),
         {{"was_dir/added.sav", "added"}},
         changed},
        {"an already replaced file written, then a step refused",
         PassStepKind::NewFile,
         "fresh.sav",
         refuse(EIO, [](const fs::path& save) { write_file(save / "a.sav", "after the pull"); }),
         {{"a.sav", "after the pull"}},
         "I/O error: could not add " + shown("fresh.sav") + ": Input/output error (os error 5)"},
        {"no space left",
         PassStepKind::Replace,
         "sub/c.sav",
         refuse(ENOSPC),
         {},
         "I/O error: could not replace " + shown("sub/c.sav") +
             ": No space left on device (os error 28)"},
        {"a folder refused",
         PassStepKind::NewFolder,
         "was_file",
         refuse(EACCES),
         {},
         "I/O error: could not make folder " + shown("was_file") +
             ": Permission denied (os error 13)"},
        {"a dropped file refused",
         PassStepKind::Drop,
         "gone.sav",
         refuse(EPERM),
         {},
         "I/O error: could not delete " + shown("gone.sav") +
             ": Operation not permitted (os error 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(save());
        write_tree(save(), kOld);
        auto pulled = pull(at(c.kind, c.target, c.action));
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error().message(), c.message);
        Tree expected = kOld;
        for (const auto& [name, content] : c.written)
            expected[name] = content;
        EXPECT_EQ(tree_of(save()), expected);
        EXPECT_EQ(journal_count(), 0u);
    }
}

// A kill leaves the steps taken so far and the journal; the next sync of the save undoes them
// before it packs, keeping what the emulator wrote after them.
TEST_P(PullPass, APassStoppedAsByAKillIsUndoneFromItsJournal) {
    struct Case {
        std::size_t stop;
        bool emulator_writes;  // a file the pass replaced, before the kill
    };
    std::vector<Case> cases;
    for (std::size_t stop = 0; stop < kSteps.size(); ++stop)
        cases.push_back({stop, false});
    cases.push_back({kSteps.size() - 1, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stop " << c.stop << " writes " << c.emulator_writes);
        fs::remove_all(save());
        write_tree(save(), kOld);
        auto pulled = pull([&](const PassStepView& step) {
            if (step.index != c.stop) return StepTurn{};
            if (c.emulator_writes) write_file(save() / "a.sav", "after the pull");
            return StepTurn{StepTurn::Do::StopAsKilled};
        });
        ASSERT_FALSE(pulled);
        EXPECT_EQ(journal_count(), 1u);

        ASSERT_TRUE(undo_stopped_pull(journals(), save()));
        Tree expected = kOld;
        if (c.emulator_writes) expected["a.sav"] = "after the pull";
        EXPECT_EQ(tree_of(save()), expected);
        EXPECT_EQ(journal_count(), 0u);
        // Nothing is left to undo.
        ASSERT_TRUE(undo_stopped_pull(journals(), save()));
        EXPECT_EQ(tree_of(save()), expected);
    }
}

TEST_P(PullPass, ADamagedJournalFailsNamingItAndStays) {
    auto pulled = pull(at(PassStepKind::Replace, "b.sav",
                          [](const fs::path&) { return StepTurn{StepTurn::Do::StopAsKilled}; }));
    ASSERT_FALSE(pulled);
    ASSERT_EQ(journal_count(), 1u);
    const fs::path journal = fs::directory_iterator(journals())->path();
    fs::resize_file(journal, fs::file_size(journal) - 3);

    auto undone = undo_stopped_pull(journals(), save());
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().message(), "I/O error: could not read the pull's journal " +
                                            journal.string() + ": it is damaged");
    EXPECT_EQ(journal_count(), 1u);
}

// What the file system itself refuses: a file that is immutable, a folder that only grows.
TEST_P(PullPass, AFileSystemRefusalInThePassLeavesTheSaveAsItWas) {
    struct Case {
        const char* label;
        const char* entry;
        int flag;
        std::string message;
    };
    // The call refused is the one the route takes.
    const std::string move_aside =
        GetParam().renames == RenameRoute::WithoutNoReplace ? "rename" : "rename (no replace)";
    const std::string exchange =
        GetParam().renames == RenameRoute::WithoutExchange ? move_aside : "rename (exchange)";
    const Case cases[] = {
        {"an immutable file replaced", "b.sav", FS_IMMUTABLE_FL,
         "I/O error: could not replace " + shown("b.sav") + ": " + exchange +
             ": Operation not permitted (os error 1)"},
        {"an immutable file dropped", "gone.sav", FS_IMMUTABLE_FL,
         "I/O error: could not delete " + shown("gone.sav") + ": " + move_aside +
             ": Operation not permitted (os error 1)"},
        {"a replaced file in a folder that only grows", "sub", FS_APPEND_FL,
         "I/O error: could not replace " + shown("sub/c.sav") + ": " + exchange +
             ": Operation not permitted (os error 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(save());
        write_tree(save(), kOld);
        Result<void> pulled;
        {
            test::AttributeHold hold(save() / c.entry, c.flag);
            if (!hold.in_effect()) GTEST_SKIP() << "this file system keeps no such flag here";
            pulled = pull();
        }
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error().message(), c.message);
        // A folder that only grows keeps the file staged in it too, until a later sync may
        // remove it; it is never part of the save.
        EXPECT_EQ(tree_without_temporary_names(save()), kOld);
        EXPECT_EQ(journal_count(), 0u);
    }
}

TEST(PullStaging, AFullDiskRefusesTheStagingBeforeAnythingChanges) {
    TempDir dir;
    const fs::path disk = dir.path() / "small";
    test::SmallDisk small(disk, "64k");
    if (!small.in_effect()) GTEST_SKIP() << "this process may not mount";
    const fs::path save = disk / "save";
    write_tree(save, {{"a.sav", "old a"}, {"b.sav", "old b"}});
    TempDir other;
    write_tree(other.path(), {{"a.sav", std::string(200 << 10, 'a')}, {"b.sav", "new b"}});
    auto archive = archive_bytes(other.path());
    ASSERT_TRUE(archive);

    auto pulled = test::unpack_archive_mirror_as_found(*archive, save);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message(), "I/O error: could not stage " + (save / "a.sav").string() +
                                            ": write: No space left on device (os error 28)");
    EXPECT_EQ(tree_of(save), (Tree{{"a.sav", "old a"}, {"b.sav", "old b"}}));
}

// Each file system the pull writes to is flushed, not only the save's own.
TEST(PullStaging, ASaveWithAnotherFileSystemMountedInsideIsPulledWhole) {
    TempDir dir;
    const fs::path save = dir.path() / "save";
    test::SmallDisk card(save / "card", "1m");
    if (!card.in_effect()) GTEST_SKIP() << "this process may not mount";
    write_tree(save, {{"a.sav", "old a"}, {"card/", ""}, {"card/c.sav", "old c"}});
    const Tree theirs{
        {"a.sav", "new a"}, {"card/", ""}, {"card/c.sav", "new c"}, {"card/d.sav", "new d"}};
    TempDir other;
    write_tree(other.path(), theirs);
    auto archive = archive_bytes(other.path());
    ASSERT_TRUE(archive);

    ASSERT_TRUE(test::unpack_archive_mirror_as_found(*archive, save));
    EXPECT_EQ(tree_of(save), theirs);
}

// A real kill, not a seam: the child process that pulls is killed in the middle of its pass.
TEST(PullKill, APassKilledHalfWayIsUndoneByTheNextSync) {
    TempDir dir;
    const fs::path save = dir.path() / "save";
    const fs::path journals = dir.path() / "journals";
    write_tree(save, kOld);
    TempDir other;
    write_tree(other.path(), kNew);
    auto archive = archive_bytes(other.path());
    ASSERT_TRUE(archive);
    auto packed = pack_hashed_folder_archive(save);
    ASSERT_TRUE(packed);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UnpackOptions options;
        options.journal_folder = journals;
        options.before_step = [](const PassStepView& step) {
            if (step.index == 6) ::raise(SIGKILL);
            return StepTurn{};
        };
        (void)unpack_archive_mirror(*archive, save, packed->seen, options);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const Tree mixed = tree_without_temporary_names(save);
    EXPECT_NE(mixed, kOld);
    EXPECT_NE(mixed, kNew);

    ASSERT_TRUE(undo_stopped_pull(journals, save));
    EXPECT_EQ(tree_of(save), kOld);
    EXPECT_TRUE(fs::is_empty(journals));
}

}  // namespace
}  // namespace vorn
