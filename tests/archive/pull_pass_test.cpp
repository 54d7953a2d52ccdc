#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "archive/pull_recovery.hpp"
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

constexpr std::string_view kKey = "the save's key";
constexpr std::string_view kNote = "what the caller records";

// A tree with some items changed (a value) or gone (none).
Tree with(Tree tree, const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, content] : changes) {
        if (content) {
            tree[name] = *content;
        } else {
            tree.erase(name);
        }
    }
    return tree;
}

// Rewrites a file in place with bytes of the same size and puts its modification time back: only
// its change time tells.
void rewrite_keeping_size_and_time(const fs::path& path, std::string_view content) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_file(path, content);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string event_name(PassEvent event) {
    switch (event) {
        case PassEvent::JournalWritten:
            return "journal written";
        case PassEvent::Flushed:
            return "flushed";
        case PassEvent::StepTaken:
            return "step";
        case PassEvent::OldFilesLooked:
            return "old files looked at";
        case PassEvent::JournalRemoved:
            return "journal removed";
    }
    return "?";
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
using Write = std::function<void(const fs::path& save)>;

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

    UnpackOptions options_for_route() {
        UnpackOptions options;
        options.journal_folder = journals();
        options.journal_key = kKey;
        options.finished_note = kNote;
        options.when_finished = [this]() -> Result<void> {
            events.push_back("record");
            return {};
        };
        options.on_event = [this](PassEvent event) { events.push_back(event_name(event)); };
        options.flush = GetParam().flush;
        options.renames = GetParam().renames;
        return options;
    }

    Result<void> pull(std::function<StepTurn(const PassStepView&)> at_step = {},
                      UnpackOptions options = {}) {
        auto packed = pack_hashed_folder_archive(save());
        if (!packed) return fail(packed.error());
        if (options.journal_folder.empty()) options = options_for_route();
        options.before_step = std::move(at_step);
        events.clear();
        return unpack_archive_mirror(new_version, save(), packed->seen, options);
    }

    // As the next sync does before it packs; the notes of finished pulls it records land in
    // `recorded`.
    Result<void> resolve(const fs::path& at, MissingSave missing = MissingSave::JournalGoes) {
        return resolve_stopped_pulls(
            journals(), kKey, at,
            [this](std::string_view note) -> Result<void> {
                recorded.emplace_back(note);
                return {};
            },
            missing);
    }
    Result<void> resolve() { return resolve(save()); }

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

    void start_over() {
        fs::remove_all(save());
        fs::remove_all(journals());
        write_tree(save(), kOld);
        recorded.clear();
    }

    TempDir dir;
    Bytes new_version;
    std::vector<std::string> events;
    std::vector<std::string> recorded;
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

// Each change is on disk before the next depends on it: the new files before the first step
// (with the journal), the steps before the journal says they are done, and that before the
// record; the journal goes last.
TEST_P(PullPass, ThePassMakesEachChangeDurableBeforeTheNext) {
    ASSERT_TRUE(pull());
    std::vector<std::string> expected = {"journal written"};
    // Flushed one by one, the new files were on disk as they were written.
    if (GetParam().flush == Flush::FileSystem) expected.emplace_back("flushed");
    expected.insert(expected.end(), kSteps.size(), "step");
    for (const char* event : {"flushed", "old files looked at", "record", "journal removed"})
        expected.emplace_back(event);
    EXPECT_EQ(events, expected);
}

// Whatever stops the pass, the save ends as it was, with what the emulator wrote meanwhile.
TEST_P(PullPass, AStopAnywhereLeavesTheSaveAsItWasWithWhatTheEmulatorWrote) {
    const auto changed = [&](std::string_view relative, std::string_view doing) {
        return "I/O error: " + shown(relative) + " changed while it was being " +
               std::string(doing) + "; sync again";
    };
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
        Tree expected;
        std::string message;
    };
    const Case cases[] = {
        {"a file the pass reaches later rewritten, its size and time kept", PassStepKind::Drop,
         "gone.sav",
         go([](const fs::path& save) { rewrite_keeping_size_and_time(save / "b.sav", "OLD B"); }),
         with(kOld, {{"b.sav", "OLD B"}}), changed("b.sav", "replaced")},
        {"the step's own file written after its look", PassStepKind::Replace, "a.sav",
         go([](const fs::path& save) { write_file(save / "a.sav", "played on a"); }),
         with(kOld, {{"a.sav", "played on a"}}), changed("a.sav", "replaced")},
        {"the step's own file replaced after its look", PassStepKind::Replace, "b.sav",
         go([](const fs::path& save) {
             write_file(save / "b.next", "replaced b");
             fs::rename(save / "b.next", save / "b.sav");
         }),
         with(kOld, {{"b.sav", "replaced b"}}), changed("b.sav", "replaced")},
        {"a file made where a new one goes", PassStepKind::NewFile, "fresh.sav",
         go([](const fs::path& save) { write_file(save / "fresh.sav", "the emulator's"); }),
         with(kOld, {{"fresh.sav", "the emulator's"}}), changed("fresh.sav", "added")},
        {"a file written in a folder that goes", PassStepKind::Clear, "was_dir",
         go([](const fs::path& save) {
             write_file(save / "was_dir" / "inner.sav", "played in a folder");
         }),
         with(kOld, {{"was_dir/inner.sav", "played in a folder"}}), changed("was_dir", "replaced")},
        {"a file added in a folder that goes", PassStepKind::Clear, "was_dir",
         go([](const fs::path& save) { write_file(save / "was_dir" / "added.sav", "added"); }),
         with(kOld, {{"was_dir/added.sav", "added"}}), changed("was_dir", "replaced")},
        {"an already replaced file written, then a step refused", PassStepKind::NewFile,
         "fresh.sav",
         refuse(EIO, [](const fs::path& save) { write_file(save / "a.sav", "after the pull"); }),
         with(kOld, {{"a.sav", "after the pull"}}),
         "I/O error: could not add " + shown("fresh.sav") + ": Input/output error (os error 5)"},
        // What the emulator writes inside a folder the pull added stays, with the folders on its
        // way; only the pull's own unchanged files leave.
        {"a file added in a new folder, then a step refused", PassStepKind::Replace, "b.sav",
         refuse(EIO, [](const fs::path& save) { write_file(save / "newdir" / "mine.sav", "m"); }),
         with(kOld, {{"newdir/", ""}, {"newdir/mine.sav", "m"}}),
         "I/O error: could not replace " + shown("b.sav") + ": Input/output error (os error 5)"},
        {"a file the pull put in a new folder rewritten, then a step refused",
         PassStepKind::Replace, "b.sav",
         refuse(EIO,
                [](const fs::path& save) {
                    write_file(save / "newdir" / "deep" / "d.sav", "played d");
                }),
         with(kOld, {{"newdir/", ""}, {"newdir/deep/", ""}, {"newdir/deep/d.sav", "played d"}}),
         "I/O error: could not replace " + shown("b.sav") + ": Input/output error (os error 5)"},
        {"a file added in a folder inside a new folder, then a step refused", PassStepKind::Replace,
         "b.sav",
         refuse(
             EIO,
             [](const fs::path& save) { write_file(save / "newdir" / "deep" / "mine.sav", "m"); }),
         with(kOld, {{"newdir/", ""}, {"newdir/deep/", ""}, {"newdir/deep/mine.sav", "m"}}),
         "I/O error: could not replace " + shown("b.sav") + ": Input/output error (os error 5)"},
        {"a folder that replaced a file written in, then a step refused", PassStepKind::Replace,
         "b.sav",
         refuse(EIO,
                [](const fs::path& save) { write_file(save / "was_file" / "x.sav", "played x"); }),
         with(kOld,
              {{"was_file", std::nullopt}, {"was_file/", ""}, {"was_file/x.sav", "played x"}}),
         "I/O error: could not replace " + shown("b.sav") + ": Input/output error (os error 5)"},
        {"no space left", PassStepKind::Replace, "sub/c.sav", refuse(ENOSPC), kOld,
         "I/O error: could not replace " + shown("sub/c.sav") +
             ": No space left on device (os error 28)"},
        {"a folder refused", PassStepKind::NewFolder, "was_file", refuse(EACCES), kOld,
         "I/O error: could not make folder " + shown("was_file") +
             ": Permission denied (os error 13)"},
        {"a dropped file refused", PassStepKind::Drop, "gone.sav", refuse(EPERM), kOld,
         "I/O error: could not delete " + shown("gone.sav") +
             ": Operation not permitted (os error 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start_over();
        auto pulled = pull(at(c.kind, c.target, c.action));
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error().message(), c.message);
        EXPECT_EQ(tree_of(save()), c.expected);
        EXPECT_EQ(journal_count(), 0u);
    }
}

// The emulator kept a save file open from before the pull and writes through it once the step
// has moved that file aside: the write lands in the old file, which the last look finds.
TEST_P(PullPass, AWriteThroughAnOldDescriptorAfterItsStepUndoesThePassAndIsKept) {
    int old_a = -1;
    auto pulled = pull([&](const PassStepView& step) {
        if (step.index == 0) old_a = ::open((save() / "a.sav").c_str(), O_WRONLY | O_APPEND);
        if (step.kind == PassStepKind::NewFile && step.target == "was_dir") {
            EXPECT_EQ(::write(old_a, " played", 7), 7);
        }
        return StepTurn{};
    });
    ::close(old_a);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message(),
              "I/O error: " + shown("a.sav") + " changed while it was being replaced; sync again");
    EXPECT_EQ(tree_of(save()), with(kOld, {{"a.sav", "old a played"}}));
    EXPECT_EQ(journal_count(), 0u);
    EXPECT_TRUE(events.empty() || events.back() == "journal removed");
}

// The same write, and the undo it starts killed before it has put anything back: every step
// still looks taken, but the journal says the pass was being undone, and the next resolve
// finishes the undo rather than keep the pass.
TEST_P(PullPass, AnUndoKilledBeforeItPutAnythingBackIsFinishedByTheNextResolve) {
    int old_a = -1;
    UnpackOptions options = options_for_route();
    options.before_undo = [](const PassStepView&) { return StepTurn{StepTurn::Do::StopAsKilled}; };
    auto pulled = pull(
        [&](const PassStepView& step) {
            if (step.index == 0) old_a = ::open((save() / "a.sav").c_str(), O_WRONLY | O_APPEND);
            if (step.kind == PassStepKind::NewFile && step.target == "was_dir") {
                EXPECT_EQ(::write(old_a, " played", 7), 7);
            }
            return StepTurn{};
        },
        options);
    ::close(old_a);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(journal_count(), 1u);

    ASSERT_TRUE(resolve());
    EXPECT_EQ(tree_of(save()), with(kOld, {{"a.sav", "old a played"}}));
    EXPECT_TRUE(recorded.empty());
    EXPECT_EQ(journal_count(), 0u);
}

// A kill leaves the steps taken so far and the journal; the next sync of the save undoes them
// before it packs, each only where it is exactly as the pull made it, so that whatever the
// emulator wrote after the kill stays.
TEST_P(PullPass, APassStoppedAsByAKillIsUndoneFromItsJournalKeepingWhatTheEmulatorDidSince) {
    struct Case {
        const char* label;
        std::size_t stop;  // the first step not taken
        Write play;        // after the kill
        Tree expected;
    };
    std::vector<Case> cases;
    for (std::size_t stop = 0; stop < kSteps.size(); ++stop)
        cases.push_back({"nothing played", stop, {}, kOld});
    const auto write = [](std::string name, std::string content) -> Write {
        return [name, content](const fs::path& save) { write_file(save / name, content); };
    };
    const Case played[] = {
        {"a replaced file written", 6, write("a.sav", "played a"),
         with(kOld, {{"a.sav", "played a"}})},
        {"a replaced file deleted", 6, [](const fs::path& save) { fs::remove(save / "a.sav"); },
         with(kOld, {{"a.sav", std::nullopt}})},
        {"a dropped file made again", 1, write("gone.sav", "made again"),
         with(kOld, {{"gone.sav", "made again"}})},
        {"a new file written", 9, write("fresh.sav", "played fresh"),
         with(kOld, {{"fresh.sav", "played fresh"}})},
        {"a file added to a new folder", 4, write("newdir/mine.sav", "m"),
         with(kOld, {{"newdir/", ""}, {"newdir/mine.sav", "m"}})},
        {"a file in a new folder written", 4, write("newdir/deep/d.sav", "played d"),
         with(kOld, {{"newdir/", ""}, {"newdir/deep/", ""}, {"newdir/deep/d.sav", "played d"}})},
        {"a file in a folder that replaced a file written", 5, write("was_file/x.sav", "played x"),
         with(kOld,
              {{"was_file", std::nullopt}, {"was_file/", ""}, {"was_file/x.sav", "played x"}})},
    };
    cases.insert(cases.end(), std::begin(played), std::end(played));
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.label << ", stopped at " << c.stop);
        start_over();
        auto pulled = pull([&](const PassStepView& step) {
            return step.index == c.stop ? StepTurn{StepTurn::Do::StopAsKilled} : StepTurn{};
        });
        ASSERT_FALSE(pulled);
        EXPECT_EQ(journal_count(), 1u);
        if (c.play) c.play(save());

        ASSERT_TRUE(resolve());
        EXPECT_EQ(tree_of(save()), c.expected);
        EXPECT_EQ(journal_count(), 0u);
        EXPECT_TRUE(recorded.empty());
        // Nothing is left to undo.
        ASSERT_TRUE(resolve());
        EXPECT_EQ(tree_of(save()), c.expected);
    }
}

// A step refused, and then the undo of a step before it: the old files still lie under their
// temporary names, so the journal stays, and the next resolve finishes the undo.
TEST_P(PullPass, AnUndoThatIsRefusedKeepsTheJournalForTheNextResolve) {
    UnpackOptions options = options_for_route();
    options.before_undo = [](const PassStepView& step) {
        return step.kind == PassStepKind::Replace ? StepTurn{StepTurn::Do::FailWith, EIO}
                                                  : StepTurn{};
    };
    auto pulled = pull(at(PassStepKind::NewFile, "fresh.sav",
                          [](const fs::path&) {
                              return StepTurn{StepTurn::Do::FailWith, EACCES};
                          }),
                       options);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().message(), "I/O error: could not add " + shown("fresh.sav") +
                                            ": Permission denied (os error 13)");
    EXPECT_EQ(journal_count(), 1u);
    EXPECT_NE(tree_without_temporary_names(save()), kOld);

    ASSERT_TRUE(resolve());
    EXPECT_EQ(tree_of(save()), kOld);
    EXPECT_EQ(journal_count(), 0u);
}

// A save moved since the kill (its folder renamed, a link pointed at the new place) or copied
// away and back is found by its key, not its path, and undone where it is now.
TEST_P(PullPass, AMovedOrCopiedSaveIsFoundByItsKeyAndUndone) {
    struct Case {
        const char* label;
        std::function<fs::path(const fs::path& save)> move;
    };
    const Case cases[] = {
        {"moved",
         [&](const fs::path& save) {
             const fs::path moved = dir.path() / "moved";
             fs::rename(save, moved);
             return moved;
         }},
        {"copied away and back",
         [&](const fs::path& save) {
             const fs::path away = dir.path() / "away";
             const std::string copy = "cp -a '" + save.string() + "' '" + away.string() +
                                      "' && rm -rf '" + save.string() + "' && cp -a '" +
                                      away.string() + "' '" + save.string() + "'";
             EXPECT_EQ(std::system(copy.c_str()), 0);
             fs::remove_all(away);
             return save;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start_over();
        fs::remove_all(dir.path() / "moved");
        ASSERT_FALSE(pull(at(PassStepKind::NewFile, "was_dir", [](const fs::path&) {
            return StepTurn{StepTurn::Do::StopAsKilled};
        })));
        const fs::path now = c.move(save());

        // Looked for where the pull found it, a moved save is not there: its journal waits.
        if (now != save()) {
            ASSERT_TRUE(resolve(save(), MissingSave::JournalStays));
            EXPECT_EQ(journal_count(), 1u);
        }
        ASSERT_TRUE(resolve(now));
        EXPECT_EQ(tree_of(now), kOld);
        EXPECT_EQ(journal_count(), 0u);
    }
}

// Folders the journal names that are gone, or a file in their place, need no undo and no flush.
TEST_P(PullPass, AFolderTheJournalNamesThatIsGoneNeedsNoUndo) {
    const Tree without_sub = with(kOld, {{"sub/", std::nullopt}, {"sub/c.sav", std::nullopt}});
    const struct {
        const char* label;
        Write play;
        Tree expected;
    } cases[] = {
        {"a changed folder deleted", [](const fs::path& save) { fs::remove_all(save / "sub"); },
         without_sub},
        {"a changed folder replaced by a file",
         [](const fs::path& save) {
             fs::remove_all(save / "sub");
             write_file(save / "sub", "a file now");
         },
         with(without_sub, {{"sub", "a file now"}})},
        {"a new folder deleted", [](const fs::path& save) { fs::remove_all(save / "newdir"); },
         kOld},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start_over();
        ASSERT_FALSE(pull(at(PassStepKind::NewFile, "fresh.sav", [](const fs::path&) {
            return StepTurn{StepTurn::Do::StopAsKilled};
        })));
        c.play(save());
        auto resolved = resolve();
        ASSERT_TRUE(resolved) << resolved.error().message();
        EXPECT_EQ(tree_of(save()), c.expected);
        EXPECT_EQ(journal_count(), 0u);
    }
}

TEST_P(PullPass, ADamagedJournalFailsSayingWhatToDoAndStays) {
    const auto stopped = [&] {
        start_over();
        ASSERT_FALSE(pull(at(PassStepKind::Replace, "b.sav", [](const fs::path&) {
            return StepTurn{StepTurn::Do::StopAsKilled};
        })));
        ASSERT_EQ(journal_count(), 1u);
    };
    const auto journal = [&] { return fs::directory_iterator(journals())->path(); };
    const auto damaged_message = [&] {
        return "I/O error: the pull's journal " + journal().string() +
               " is damaged, so the pull it records cannot be undone: " + save().string() +
               " may hold parts of two versions, with the old files under hidden names of the "
               "form .vorn-N-N.tmp beside the new ones; keep what you want of them, then delete "
               "the journal to sync this save again";
    };

    // Cut short.
    stopped();
    fs::resize_file(journal(), fs::file_size(journal()) - 3);
    auto undone = resolve();
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().message(), damaged_message());
    EXPECT_EQ(journal_count(), 1u);

    // A place the journal names that lies outside the save, or is no plain path below it: the
    // same length as the name it replaces, so that the journal reads whole.
    for (const std::string outside : {"../ou", "/tmp/", "a//bc", "./abc"}) {
        SCOPED_TRACE(outside);
        stopped();
        write_file(dir.path() / "ou", "outside");
        std::string bytes = testing::read_file(journal());
        const std::size_t at = bytes.find("a.sav");
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, outside.size(), outside);
        std::ofstream(journal(), std::ios::binary | std::ios::trunc) << bytes;

        auto refused = resolve();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), damaged_message());
        EXPECT_EQ(testing::read_file(dir.path() / "ou"), "outside");
        EXPECT_EQ(journal_count(), 1u);
    }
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
        start_over();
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

// Memory that runs out in the middle of the pass stops it like anything else: it is undone, and
// nothing of the pull is left under a temporary name.
TEST_P(PullPass, MemoryRunningOutInThePassUndoesIt) {
    for (std::size_t stop = 0; stop < kSteps.size(); ++stop) {
        SCOPED_TRACE(stop);
        start_over();
        EXPECT_THROW((void)pull([&](const PassStepView& step) {
                         if (step.index == stop) throw std::bad_alloc();
                         return StepTurn{};
                     }),
                     std::bad_alloc);
        EXPECT_EQ(tree_of(save()), kOld);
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

// Real kills, not a seam: a child process pulls and is killed at one event of its pass. Killed
// before its last step, the pull is undone; after it, while the folders are flushed or later,
// it is only recorded, whatever the emulator did since, and never rolled back.
TEST(PullKill, APullKilledAtAnyEventIsUndoneOrRecordedByTheNextResolve) {
    TempDir dir;
    const fs::path save = dir.path() / "save";
    const fs::path journals = dir.path() / "journals";
    TempDir other;
    write_tree(other.path(), kNew);
    auto archive = archive_bytes(other.path());
    ASSERT_TRUE(archive);

    const auto pull_killed_at = [&](std::size_t kill_at) {
        fs::remove_all(save);
        fs::remove_all(journals);
        write_tree(save, kOld);
        auto packed = pack_hashed_folder_archive(save);
        ASSERT_TRUE(packed);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::size_t events = 0;
            UnpackOptions options;
            options.journal_folder = journals;
            options.journal_key = kKey;
            options.finished_note = kNote;
            options.on_event = [&](PassEvent) {
                if (events++ == kill_at) ::raise(SIGKILL);
            };
            (void)unpack_archive_mirror(*archive, save, packed->seen, options);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    };
    const auto resolve = [&](std::vector<std::string>& recorded) {
        return resolve_stopped_pulls(
            journals, kKey, save,
            [&](std::string_view note) -> Result<void> {
                recorded.emplace_back(note);
                return {};
            },
            MissingSave::JournalGoes);
    };

    // Journal written, flushed, ten steps, flushed, old files looked at.
    const std::size_t last_step = 1 + kSteps.size();
    for (std::size_t kill_at = 0; kill_at <= last_step + 2; ++kill_at) {
        SCOPED_TRACE(kill_at);
        pull_killed_at(kill_at);
        std::vector<std::string> recorded;
        ASSERT_TRUE(resolve(recorded));
        const bool finished = kill_at >= last_step;
        EXPECT_EQ(tree_of(save), finished ? kNew : kOld);
        EXPECT_EQ(recorded, finished ? std::vector<std::string>{std::string(kNote)}
                                     : std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(journals));
    }

    // Killed once finished, the emulator plays on the new version before the next sync.
    pull_killed_at(last_step);
    write_file(save / "a.sav", "played on the new a");
    fs::remove(save / "fresh.sav");
    std::vector<std::string> recorded;
    ASSERT_TRUE(resolve(recorded));
    EXPECT_EQ(tree_of(save), with(kNew, {{"a.sav", "played on the new a"}, {"fresh.sav", {}}}));
    EXPECT_EQ(recorded.size(), 1u);

    // A program starting up finds the stopped pull and the save it was made on.
    pull_killed_at(3);
    auto listed = list_stopped_pulls(journals);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].key, kKey);
    EXPECT_EQ((*listed)[0].save, save);
}

}  // namespace
}  // namespace vorn
