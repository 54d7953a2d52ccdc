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
#include "archive/pass_seams.hpp"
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

// `from` copied to `to` as cp -a copies it: every entry new, its times kept.
void copy_with_times(const fs::path& from, const fs::path& to) {
    const std::string copy = "cp -a '" + from.string() + "' '" + to.string() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
}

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
        case PassEvent::JournalBegun:
            return "journal begun";
        case PassEvent::Staged:
            return "staged";
        case PassEvent::JournalWritten:
            return "journal written";
        case PassEvent::Flushed:
            return "flushed";
        case PassEvent::StepTaken:
            return "step";
        case PassEvent::OldFilesLooked:
            return "old files looked at";
        case PassEvent::MarkedFinished:
            return "finished";
        case PassEvent::NamesRemoved:
            return "names removed";
        case PassEvent::JournalRemoved:
            return "journal removed";
        case PassEvent::MadeFileTakenOut:
            return "made file taken out";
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
// What the resolves of a test recorded, and the events they told, in order.
struct ResolveLog {
    std::vector<std::string> events;
    std::vector<std::string> recorded;

    ResolveOptions recording() {
        ResolveOptions options;
        options.record = [this](std::string_view note) -> Result<void> {
            recorded.emplace_back(note);
            events.emplace_back("record");
            return {};
        };
        options.on_event = [this](PassEvent event) { events.push_back(event_name(event)); };
        return options;
    }
};

class PullPass : public ::testing::TestWithParam<PullRoute>, protected ResolveLog {
protected:
    void SetUp() override { use_versions(kOld, kNew); }

    // A save holding `old` and a pull of `theirs`, in place of kOld and kNew.
    void use_versions(const Tree& old, const Tree& theirs) {
        old_version = old;
        TempDir other;
        write_tree(other.path(), theirs);
        auto bytes = archive_bytes(other.path());
        ASSERT_TRUE(bytes);
        new_version = std::move(*bytes);
        start_over();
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
    Result<void> resolve(const fs::path& at, std::string_view key = kKey) {
        events.clear();
        return resolve_stopped_pulls(journals(), key, at, recording());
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
        write_tree(save(), old_version);
        recorded.clear();
    }

    TempDir dir;
    Tree old_version;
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

// Each change is on disk before the next depends on it: the journal before the first temporary
// name, the new files before the first step (with the steps in the journal), the steps before
// the journal says they are done, and that before the record; the journal goes last, after the
// temporary names.
TEST_P(PullPass, ThePassMakesEachChangeDurableBeforeTheNext) {
    ASSERT_TRUE(pull());
    std::vector<std::string> expected = {"journal begun", "staged", "journal written"};
    // Flushed one by one, the new files were on disk as they were written.
    if (GetParam().flush == Flush::FileSystem) expected.emplace_back("flushed");
    expected.insert(expected.end(), kSteps.size(), "step");
    for (const char* event : {"flushed", "old files looked at", "finished", "record",
                              "names removed", "journal removed"})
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
            auto waits = resolve(save());
            ASSERT_FALSE(waits);
            EXPECT_EQ(waits.error().message(),
                      "I/O error: " + save().string() +
                          " is not there, and a stopped pull waits for it; nothing was synced (is "
                          "its disk mounted?)");
            EXPECT_EQ(journal_count(), 1u);
        }
        ASSERT_TRUE(resolve(now));
        EXPECT_EQ(tree_of(now), kOld);
        EXPECT_EQ(journal_count(), 0u);
    }
}

// A pull that only replaces files, stopped between two replacements, is undone on every route:
// each replacement not taken still has the old file at its place, whatever became of its
// staged name since (a tool moved it away).
TEST_P(PullPass, AReplaceOnlyPullStoppedBetweenReplacementsIsUndoneWhateverBecameOfItsStagedNames) {
    const Tree old{{"a.sav", "old a"}, {"b.sav", "old b"}, {"c.sav", "old c"}};
    const Tree theirs{{"a.sav", "new a"}, {"b.sav", "new bee"}, {"c.sav", "new sea"}};
    use_versions(old, theirs);
    // The staged files of the replacements not taken yet, by their new contents.
    const auto move_staged_away = [&] {
        for (const auto& [name, content] : tree_of(save())) {
            if (name.find(".vorn-") == std::string::npos) continue;
            const bool staged = std::any_of(theirs.begin(), theirs.end(), [&](const auto& item) {
                return item.second == content;
            });
            if (staged) fs::rename(save() / name, dir.path() / name);
        }
    };
    for (const std::size_t stop : {std::size_t{1}, std::size_t{2}}) {
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "stopped at " << stop << (moved ? ", moved" : ""));
            start_over();
            ASSERT_FALSE(pull([&](const PassStepView& step) {
                return step.index == stop ? StepTurn{StepTurn::Do::StopAsKilled} : StepTurn{};
            }));
            if (moved) move_staged_away();

            ASSERT_TRUE(resolve());
            EXPECT_EQ(tree_of(save()), old);
            EXPECT_TRUE(recorded.empty());
            EXPECT_EQ(journal_count(), 0u);
        }
    }
}

// A pull of this save by another folder that tracks it, stopped half-way, is undone by the
// sync of either folder.
TEST_P(PullPass, APullOfASaveTrackedByTwoFoldersIsUndoneThroughTheOther) {
    ASSERT_FALSE(pull(at(PassStepKind::Replace, "b.sav",
                         [](const fs::path&) { return StepTurn{StepTurn::Do::StopAsKilled}; })));
    ASSERT_EQ(journal_count(), 1u);
    ASSERT_TRUE(resolve(save(), "the other folder's key"));
    EXPECT_EQ(tree_of(save()), kOld);
    EXPECT_EQ(journal_count(), 0u);
}

// A pass that still runs holds its journal: a recovery started meanwhile (another process's
// start-up or sync) leaves it and its temporary names alone, says why, and the pull ends as it
// would have.
TEST_P(PullPass, ARecoveryDuringAPassLeavesItAloneAndThePullEndsAsItWould) {
    std::optional<Result<void>> meanwhile;
    std::optional<Result<std::vector<StoppedPull>>> listed;
    auto pulled = pull([&](const PassStepView& step) {
        if (step.index == 4) {
            listed = list_stopped_pulls(journals());
            meanwhile = resolve_stopped_pulls(journals(), kKey, save());
        }
        return StepTurn{};
    });
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(tree_of(save()), kNew);
    EXPECT_EQ(journal_count(), 0u);
    ASSERT_TRUE(meanwhile);
    ASSERT_FALSE(*meanwhile);
    EXPECT_EQ(meanwhile->error().message(), "I/O error: another pull of " + save().string() +
                                                " is running; sync again once it has finished");
    ASSERT_TRUE(listed && *listed);
    EXPECT_EQ((*listed)->size(), 1u);
}

// Copied away and back, a pull that drops a file and adds folders is told from everything it
// made, the files inside its new folders too, and undone whole: also where only the save's
// contents were copied, its own folder kept, and the pull stopped before its first new folder.
TEST_P(PullPass, APullOfNewFoldersCopiedAwayAndBackIsUndoneWhole) {
    const Tree old{{"gone.sav", "old gone"}, {"keep.sav", "same"}};
    const Tree theirs{
        {"keep.sav", "same"},        {"one/", ""}, {"one/a.sav", "new a"}, {"one/deep/", ""},
        {"one/deep/b.sav", "new b"}, {"two/", ""}, {"two/c.sav", "new c"}};
    const fs::path away = dir.path() / "away";
    // Copied while the old entries are still there, so that none gets an old number back.
    const auto whole_folder = [&] {
        copy_with_times(save(), away);
        fs::remove_all(save());
        fs::rename(away, save());
    };
    const auto contents_only = [&] {
        copy_with_times(save(), away);
        for (const auto& entry : fs::directory_iterator(save()))
            fs::remove_all(entry.path());
        for (const auto& entry : fs::directory_iterator(away))
            fs::rename(entry.path(), save() / entry.path().filename());
    };
    struct Case {
        const char* label;
        Tree old;
        const char* stopped_at;  // the new folder
        std::function<void()> copy;
    };
    const Case cases[] = {
        {"the folder, stopped between new folders", old, "two", whole_folder},
        {"its contents, stopped before any new folder", with(old, {{"gone.sav", std::nullopt}}),
         "one", contents_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        use_versions(c.old, theirs);
        fs::remove_all(away);
        ASSERT_FALSE(pull(at(PassStepKind::NewFolder, c.stopped_at, [](const fs::path&) {
            return StepTurn{StepTurn::Do::StopAsKilled};
        })));
        c.copy();

        ASSERT_TRUE(resolve());
        EXPECT_EQ(tree_of(save()), c.old);
        EXPECT_TRUE(recorded.empty());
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

// Real kills, not a seam: a child process pulls, or resolves a stopped pull, and is killed at
// one event of it.
class PullKill : public ::testing::Test, protected ResolveLog {
protected:
    fs::path save() const { return dir.path() / "save"; }
    fs::path journals() const { return dir.path() / "journals"; }

    using Kills = std::function<bool(PassEvent)>;
    // The `index`-th event, counted from 0.
    static Kills at_event(std::size_t index) {
        return [index, seen = std::size_t{0}](PassEvent) mutable { return seen++ == index; };
    }
    // The `nth` event of its kind, counted from 1.
    static Kills at(PassEvent kind, std::size_t nth) {
        return [kind, nth, seen = std::size_t{0}](PassEvent event) mutable {
            return event == kind && ++seen == nth;
        };
    }

    // A save holding `old` (made anew, then `before` called) and a pull of `theirs` over it in a
    // child process, killed where `kills` says.
    void pull_killed(const Kills& kills, const Tree& old = kOld, const Tree& theirs = kNew,
                     const std::function<void(UnpackOptions&)>& adjust = {},
                     const std::function<void()>& before = {}) {
        fs::remove_all(save());
        fs::remove_all(journals());
        write_tree(save(), old);
        if (before) before();
        TempDir other;
        write_tree(other.path(), theirs);
        auto archive = archive_bytes(other.path());
        ASSERT_TRUE(archive);
        auto packed = pack_hashed_folder_archive(save());
        ASSERT_TRUE(packed);
        ASSERT_TRUE(killed_in_child(kills, [&](std::function<void(PassEvent)> on_event) {
            UnpackOptions options;
            options.journal_folder = journals();
            options.journal_key = kKey;
            options.finished_note = kNote;
            options.on_event = std::move(on_event);
            if (adjust) adjust(options);
            (void)unpack_archive_mirror(*archive, save(), packed->seen, options);
        }));
    }

    // Whether the child doing `work` was killed where `kills` says, rather than ending first.
    bool killed_in_child(const Kills& kills,
                         const std::function<void(std::function<void(PassEvent)>)>& work) {
        const pid_t child = ::fork();
        if (child == 0) {
            work([&](PassEvent event) {
                if (kills(event)) ::raise(SIGKILL);
            });
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        return true;
    }

    // As the next sync of the save does before it packs, recording into `recorded`.
    Result<void> resolve(std::string_view key = kKey) {
        recorded.clear();
        events.clear();
        return resolve_stopped_pulls(journals(), key, save(), recording());
    }

    // As the next start does: every stopped pull listed, and each resolved where its path still
    // leads to the save it was made on.
    Result<void> start_again() {
        auto listed = list_stopped_pulls(journals());
        if (!listed) return fail(listed.error());
        recorded.clear();
        for (const StoppedPull& pull : *listed) {
            if (!leads_to_its_save(pull)) continue;
            auto resolved =
                resolve_stopped_pulls(journals(), pull.key, pull.named_path, recording());
            if (!resolved) return resolved;
        }
        return {};
    }

    bool journals_empty() const { return !fs::exists(journals()) || fs::is_empty(journals()); }

    TempDir dir;
};

// The events of the pull of kNew over kOld: journal begun, staged, journal written, flushed,
// ten steps, flushed, old files looked at, finished, names removed, journal removed.
constexpr std::size_t kLastStep = 3 + 10;
constexpr std::size_t kFinished = kLastStep + 3;
constexpr std::size_t kJournalRemoved = kFinished + 2;

// Killed before its last step, the pull is undone; after it, while the folders are flushed or
// later, it is only recorded, whatever the emulator did since, and never rolled back. Killed
// while staging, or while its temporary names go, nothing of it is left after the next start.
TEST_F(PullKill, APullKilledAtAnyEventLeavesTheSaveWholeAfterTheNextStart) {
    ASSERT_EQ(kSteps.size(), 10u);
    for (std::size_t kill_at = 0; kill_at <= kJournalRemoved; ++kill_at) {
        SCOPED_TRACE(kill_at);
        pull_killed(at_event(kill_at));
        ASSERT_TRUE(start_again());
        const bool finished = kill_at >= kLastStep;
        // No temporary name either.
        EXPECT_EQ(tree_of(save()), finished ? kNew : kOld);
        EXPECT_EQ(recorded, finished && kill_at < kJournalRemoved
                                ? std::vector<std::string>{std::string(kNote)}
                                : std::vector<std::string>{});
        EXPECT_TRUE(journals_empty());
    }

    // Killed once finished, the emulator plays on the new version before the next sync.
    pull_killed(at_event(kLastStep));
    write_file(save() / "a.sav", "played on the new a");
    fs::remove(save() / "fresh.sav");
    ASSERT_TRUE(resolve());
    EXPECT_EQ(tree_of(save()), with(kNew, {{"a.sav", "played on the new a"}, {"fresh.sav", {}}}));
    EXPECT_EQ(recorded.size(), 1u);

    // A program starting up finds the stopped pull and the save it was made on.
    pull_killed(at_event(5));
    auto listed = list_stopped_pulls(journals());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].key, kKey);
    EXPECT_EQ((*listed)[0].save, save());
    EXPECT_EQ((*listed)[0].named_path, save());
    EXPECT_TRUE(leads_to_its_save((*listed)[0]));
}

// Killed while its journal is first written, cut anywhere, or while the steps are added to it,
// the pull had changed nothing: the next start removes what staging made, and the journal.
TEST_F(PullKill, AKillWhileTheJournalIsWrittenLeavesNothingAfterTheNextStart) {
    pull_killed(at_event(0));
    const fs::path journal = fs::directory_iterator(journals())->path();
    const std::string whole = testing::read_file(journal);
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << whole.substr(0, length);
        ASSERT_TRUE(start_again());
        EXPECT_TRUE(journals_empty());
        EXPECT_EQ(tree_of(save()), kOld);
        fs::create_directories(journals());
    }

    // Staged, and stopped part of the way through adding the steps.
    pull_killed(at_event(1));
    ASSERT_NE(tree_of(save()), kOld);
    std::ofstream(fs::directory_iterator(journals())->path(), std::ios::binary | std::ios::app)
        << std::string(20, '\x07');
    ASSERT_TRUE(start_again());
    EXPECT_TRUE(journals_empty());
    EXPECT_EQ(tree_of(save()), kOld);
}

// A recovery killed at any of its own events is finished by the next start: an undo, and a pass
// rolled forward.
TEST_F(PullKill, ARecoveryKilledAtAnyEventIsFinishedByTheNextStart) {
    for (const std::size_t pull_stop : {std::size_t{8}, kLastStep}) {
        const bool finished = pull_stop == kLastStep;
        bool killed = true;
        for (std::size_t kill_at = 0; killed; ++kill_at) {
            SCOPED_TRACE(::testing::Message()
                         << "pull killed at " << pull_stop << ", its recovery at " << kill_at);
            pull_killed(at_event(pull_stop));
            killed = killed_in_child(at_event(kill_at), [&](std::function<void(PassEvent)> tell) {
                ResolveOptions options;
                options.record = [](std::string_view) { return Result<void>(); };
                options.on_event = std::move(tell);
                (void)resolve_stopped_pulls(journals(), kKey, save(), options);
            });
            ASSERT_TRUE(start_again());
            EXPECT_EQ(tree_of(save()), finished ? kNew : kOld);
            EXPECT_TRUE(journals_empty());
        }
    }
}

// After its last step the game deleted and rewrote a folder that held an old file the pull had
// moved aside: the places in the save still show every step taken, and the pull is recorded.
TEST_F(PullKill, AFinishedPullStaysFinishedWhateverTheGameDidToItsHiddenNames) {
    const Tree old{
        {"keep.sav", "same"}, {"sub/", ""}, {"sub/a.sav", "old a"}, {"sub/gone.sav", "old gone"}};
    const Tree theirs{
        {"fresh.sav", "new fresh"}, {"keep.sav", "same"}, {"sub/", ""}, {"sub/a.sav", "new a"}};
    // Drop, replace, new file.
    pull_killed(at_event(3 + 3), old, theirs);
    fs::remove_all(save() / "sub");
    write_file(save() / "sub" / "a.sav", "played");

    ASSERT_TRUE(resolve());
    EXPECT_EQ(tree_of(save()), with(theirs, {{"sub/a.sav", "played"}}));
    EXPECT_EQ(recorded, std::vector<std::string>{std::string(kNote)});
    EXPECT_TRUE(journals_empty());
}

// A pass that took every step is rolled forward as the pass would have ended it: looked at, on
// disk, and only then recorded.
TEST_F(PullKill, TheRollForwardPutsTheSaveOnDiskBeforeItRecords) {
    pull_killed(at_event(kLastStep));
    ASSERT_TRUE(resolve());
    EXPECT_EQ(events, (std::vector<std::string>{"old files looked at", "flushed", "finished",
                                                "record", "names removed", "journal removed"}));
    EXPECT_EQ(tree_of(save()), kNew);
}

// The emulator kept a save file open from before the pull and writes through it after the kill:
// the write lands in the old file the pass moved aside, and the roll-forward keeps it by
// undoing the pass.
TEST_F(PullKill, AWriteThroughAnOldDescriptorAfterTheKillUndoesThePassAndIsKept) {
    int old_a = -1;
    pull_killed(at_event(kLastStep), kOld, kNew, {}, [&] {
        old_a = ::open((save() / "a.sav").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    });
    ASSERT_GE(old_a, 0);
    EXPECT_EQ(::write(old_a, " played", 7), 7);
    ::close(old_a);

    ASSERT_TRUE(resolve());
    EXPECT_EQ(tree_of(save()), with(kOld, {{"a.sav", "old a played"}}));
    EXPECT_TRUE(recorded.empty());
    EXPECT_TRUE(journals_empty());
}

// A step refused, the pass undoing itself, and a kill between taking a file the pull made out of
// a new folder and deleting it: the next start deletes it, and the folder goes.
TEST_F(PullKill, AnUndoKilledBetweenTakingOutAFileAndDeletingItLeavesNothing) {
    // The undo of the new file fresh.sav takes it out first; then the pull's file in the folder
    // that replaced the file was_file.
    pull_killed(at(PassEvent::MadeFileTakenOut, 2), kOld, kNew, [](UnpackOptions& options) {
        options.before_step = [](const PassStepView& step) {
            return step.kind == PassStepKind::NewFile && step.target == "was_dir"
                       ? StepTurn{StepTurn::Do::FailWith, EIO}
                       : StepTurn{};
        };
    });
    ASSERT_TRUE(start_again());
    EXPECT_EQ(tree_of(save()), kOld);
    EXPECT_TRUE(journals_empty());
}

// After the kill the player puts a copy where the save was and keeps the original elsewhere:
// the start leaves the journal to the title's sync, which resolves it on the copy, where the
// save is now; the original is left as it is. A copy of the save from before a finished pull is
// not that pull's save: nothing is recorded for it.
TEST_F(PullKill, ASaveReplacedByACopyIsResolvedWhereItIsNowAndNotAtTheStart) {
    const fs::path original = dir.path() / "original";
    const fs::path before_pull = dir.path() / "before";
    struct Case {
        const char* label;
        std::size_t kill_at;
        bool copy_from_before;
    };
    for (const Case& c :
         {Case{"copied mid-pass", 8, false}, Case{"copied after its last step", kLastStep, false},
          Case{"a copy from before a finished pull", kFinished, true}}) {
        SCOPED_TRACE(c.label);
        fs::remove_all(original);
        fs::remove_all(before_pull);
        pull_killed(at_event(c.kill_at), kOld, kNew, {},
                    [&] { copy_with_times(save(), before_pull); });
        fs::rename(save(), original);
        copy_with_times(c.copy_from_before ? before_pull : original, save());
        const Tree left = tree_of(original);

        ASSERT_TRUE(start_again());
        EXPECT_FALSE(journals_empty());
        EXPECT_EQ(tree_of(original), left);

        ASSERT_TRUE(resolve());
        const bool finished = c.kill_at >= kLastStep && !c.copy_from_before;
        EXPECT_EQ(tree_of(save()), finished ? kNew : kOld);
        EXPECT_EQ(recorded.size(), finished ? 1u : 0u);
        EXPECT_TRUE(journals_empty());
        EXPECT_EQ(tree_of(original), left);
    }
}

}  // namespace
}  // namespace vorn
