#include "archive/detail/unpack_pass.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "archive/detail/pass_journal.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/tree_walk.hpp"
#include "platform/paths.hpp"
#include "platform/system_calls.hpp"

namespace vorn {
namespace {

std::string_view verb_of(PassStepKind kind) {
    switch (kind) {
        case PassStepKind::Drop:
            return "delete";
        case PassStepKind::NewFolder:
            return "make folder";
        case PassStepKind::NewFile:
            return "add";
        case PassStepKind::Clear:
        case PassStepKind::Replace:
            break;
    }
    return "replace";
}

// Whether a look after a step may compare change times: a rename changes them.
enum class ChangeTime : bool { Compared, Ignored };

// Takes the steps one at a time, each looked at just before it changes anything and, where it
// moved an old entry, just after.
class Pass {
public:
    Pass(const SaveRoot& root, const SaveSnapshot& seen, const UnpackOptions& options)
        : root_(root), seen_(seen), options_(options), flags_(flags_for(options.renames)) {}

    Result<void> take(std::size_t index, const PassStep& step) {
        switch (step.kind) {
            case PassStepKind::Drop:
            case PassStepKind::Clear:
                return move_aside(index, step);
            case PassStepKind::NewFolder:
            case PassStepKind::NewFile:
                return put_in_place(index, step);
            case PassStepKind::Replace:
                return replace(index, step);
        }
        return {};
    }

    Result<void> undo(const PassStep& step) {
        return undo_step(root_.fd.get(), step, pid_, flags_);
    }
    bool killed() const { return killed_; }

private:
    AppError refused(const PassStep& step, const AppError& reason) const {
        return root_.could_not(verb_of(step.kind), step.target, reason);
    }

    // The test's turn, after the step's look and before its change.
    Result<void> turn(std::size_t index, const PassStep& step) {
        if (!options_.before_step) return {};
        const StepTurn turn = options_.before_step({index, step.kind, step.target});
        switch (turn.what) {
            case StepTurn::Do::Go:
                return {};
            case StepTurn::Do::FailWith:
                return fail(refused(step, AppError::io_errno(turn.error)));
            case StepTurn::Do::StopAsKilled:
                killed_ = true;
                return fail(AppError::internal("the pull stopped as though killed"));
        }
        return {};
    }

    // Whether the entry at `at` is the one the check saw at `seen_as`, a path below the save.
    Result<bool> is_as_seen(const std::string& at, std::string_view seen_as, ChangeTime time) {
        const EntryStatus* was = seen_.find(seen_as);
        auto now = sys::lstat_if_any(root_.fd.get(), at);
        if (!now) return fail(now.error());
        if (was == nullptr || !*now) return false;
        if (was->kind == WalkedKind::Directory) return S_ISDIR((*now)->st_mode);
        const EntryStatus status = entry_status(**now);
        return time == ChangeTime::Compared ? same_status(*was, status)
                                            : same_content_status(*was, status);
    }

    // Whether a directory moved to `at` still holds what the check saw in it, entry by entry.
    Result<bool> tree_is_as_seen(const std::string& at, const PassStep& step) {
        std::size_t matched = 0;
        bool same = true;
        const std::string below = joined_path(root_.path, at);
        auto walked = visit_below(below, [&](WalkedItem& item) -> Result<void> {
            if (is_staged_leftover(item) || !same) return {};
            auto entry_same =
                is_as_seen(joined_path(at, item.relative), joined_path(step.target, item.relative),
                           ChangeTime::Compared);
            if (!entry_same) return fail(entry_same.error());
            same = *entry_same;
            ++matched;
            return {};
        });
        if (!walked) return fail(walked.error());
        return same && matched == seen_.count_below(step.target);
    }

    // A look's answer as the step's: a look that fails refuses the step, a change stops the pass.
    Result<void> still_as_seen(const PassStep& step, const Result<bool>& look) const {
        if (!look) return fail(refused(step, look.error()));
        if (!*look) return fail(save_changed_while_syncing());
        return {};
    }

    // Whether the step's target is still as the check saw it, just before the step changes it.
    Result<void> target_as_seen(const PassStep& step) {
        return still_as_seen(
            step, is_as_seen(std::string(step.target), step.target, ChangeTime::Compared));
    }

    // A move into a place that must be free: something there now was put there since the check.
    Result<void> moved_into_free_place(const PassStep& step, const Result<void>& moved) const {
        if (!moved && moved.error().os_code() == EEXIST) return fail(save_changed_while_syncing());
        if (!moved) return fail(refused(step, moved.error()));
        return {};
    }

    // Drop, Clear: the old entry goes under its temporary name, where it stays until the pass
    // has ended; a refusal (an immutable file, an append-only folder) comes before any
    // replacement.
    Result<void> move_aside(std::size_t index, const PassStep& step) {
        const std::string target(step.target);
        if (auto same = target_as_seen(step); !same) return same;
        if (auto go = turn(index, step); !go) return go;
        const std::string aside = temporary_path(step, pid_);
        if (auto moved = move_to_free_place(root_.fd.get(), target, aside, flags_); !moved) {
            return fail(refused(step, moved.error()));
        }
        const EntryStatus* was = seen_.find(step.target);
        return still_as_seen(step, was->kind == WalkedKind::Directory
                                       ? tree_is_as_seen(aside, step)
                                       : is_as_seen(aside, step.target, ChangeTime::Ignored));
    }

    // NewFolder, NewFile: into a place that must still be free.
    Result<void> put_in_place(std::size_t index, const PassStep& step) {
        if (auto go = turn(index, step); !go) return go;
        return moved_into_free_place(step,
                                     move_to_free_place(root_.fd.get(), temporary_path(step, pid_),
                                                        std::string(step.target), flags_));
    }

    // Replace: the new file and the old one trade places in one step where the file system
    // allows, else the old one is moved aside and the new one put in. Either way the old file
    // is looked at once it has moved: written to since the look before, it goes back.
    Result<void> replace(std::size_t index, const PassStep& step) {
        const std::string target(step.target);
        if (auto same = target_as_seen(step); !same) return same;
        if (auto go = turn(index, step); !go) return go;
        const std::string staged = temporary_path(step, pid_);
        if (flags_.exchange) {
            auto exchanged = sys::rename_exchange(root_.fd.get(), staged, target);
            if (exchanged) return old_file_unchanged(staged, step);
            if (!sys::is_unsupported(exchanged.error()))
                return fail(refused(step, exchanged.error()));
            flags_.exchange = false;
        }
        const std::string aside = aside_path(step, pid_);
        if (auto moved = move_to_free_place(root_.fd.get(), target, aside, flags_); !moved) {
            return fail(refused(step, moved.error()));
        }
        if (auto old = old_file_unchanged(aside, step); !old) return old;
        return moved_into_free_place(step,
                                     move_to_free_place(root_.fd.get(), staged, target, flags_));
    }

    Result<void> old_file_unchanged(const std::string& at, const PassStep& step) {
        return still_as_seen(step, is_as_seen(at, step.target, ChangeTime::Ignored));
    }

    const SaveRoot& root_;
    const SaveSnapshot& seen_;
    const UnpackOptions& options_;
    RenameFlags flags_;
    const pid_t pid_ = ::getpid();
    bool killed_ = false;
};

}  // namespace

Result<void> run_pass(const SaveRoot& root, StagedUnpack& staged, const SaveSnapshot& seen,
                      const UnpackOptions& options) {
    std::vector<PassStep>& steps = staged.steps;
    if (steps.empty()) return {};
    std::sort(steps.begin(), steps.end(), comes_before);
    std::optional<PassJournal> journal;
    if (!options.journal_folder.empty()) {
        // On the save's own file system the journal is on disk with the flush of the new files.
        std::optional<dev_t> flushed_whole;
        if (options.flush == Flush::FileSystem) {
            if (auto save_status = sys::fstat(root.fd.get())) flushed_whole = save_status->st_dev;
        }
        auto written = PassJournal::write(options.journal_folder, root.path, steps, flushed_whole);
        if (!written) return fail(written.error());
        journal.emplace(std::move(*written));
    }
    // The new files are on disk before anything in the save changes.
    if (options.flush == Flush::FileSystem) {
        if (auto flushed = flush_changes(root, steps, options.flush); !flushed) return flushed;
    }

    Pass pass(root, seen, options);
    std::size_t taken = 0;
    Result<void> outcome;
    while (taken < steps.size() && outcome) {
        outcome = pass.take(taken, steps[taken]);
        ++taken;
    }
    if (outcome) outcome = flush_changes(root, steps, options.flush);
    if (!outcome) {
        if (pass.killed()) {
            staged.keep_everything();
            return outcome;
        }
        // Undone in reverse, so that each place is as its own step left it.
        bool undone = true;
        for (std::size_t i = taken; i-- > 0 && undone;)
            undone = pass.undo(steps[i]).has_value();
        if (undone)
            undone = flush_changes(root, std::span(steps).first(taken), options.flush).has_value();
        if (!undone) {
            // Old entries may still lie under temporary names: they and the journal stay for the
            // next sync to finish the undo.
            staged.keep_everything();
            return outcome;
        }
    }
    if (journal) {
        if (auto removed = journal->remove(); !removed) {
            staged.keep_everything();
            return outcome ? fail(removed.error()) : outcome;
        }
    }
    return outcome;
}

}  // namespace vorn
