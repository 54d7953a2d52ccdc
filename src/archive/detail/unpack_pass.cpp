#include "archive/detail/unpack_pass.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "archive/detail/pass_flush.hpp"
#include "archive/detail/pass_journal.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/detail/pass_undo.hpp"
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

// What the step was doing to its target, as a change found there says it.
std::string_view doing_of(PassStepKind kind) {
    switch (kind) {
        case PassStepKind::Drop:
            return "deleted";
        case PassStepKind::NewFolder:
        case PassStepKind::NewFile:
            return "added";
        case PassStepKind::Clear:
        case PassStepKind::Replace:
            break;
    }
    return "replaced";
}

// Whether a look after a step may compare change times: a rename changes them.
enum class ChangeTime : bool { Compared, Ignored };

// Takes the steps one at a time, each looked at just before it changes anything and, where it
// moved an old entry, just after.
class Pass {
public:
    Pass(const SaveRoot& root, const SaveSnapshot& seen, const UnpackOptions& options,
         std::span<const MadeInside> made_inside)
        : root_(root),
          seen_(seen),
          options_(options),
          flags_(flags_for(options.renames)),
          undo_place_{root, pid_, flags_, Inodes::Kept, made_inside, options.on_event} {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    Result<void> take(std::size_t index, const PassStep& step) {
        Result<void> taken;
        switch (step.kind) {
            case PassStepKind::Drop:
            case PassStepKind::Clear:
                taken = move_aside(index, step);
                break;
            case PassStepKind::NewFolder:
            case PassStepKind::NewFile:
                taken = put_in_place(index, step);
                break;
            case PassStepKind::Replace:
                taken = replace(index, step);
                break;
        }
        if (taken && options_.on_event) options_.on_event(PassEvent::StepTaken);
        return taken;
    }

    Result<void> undo(std::size_t index, const PassStep& step) {
        if (options_.before_undo) {
            const StepTurn turn = options_.before_undo({index, step.kind, step.target});
            if (turn.what == StepTurn::Do::FailWith) return fail(AppError::io_errno(turn.error));
            if (turn.what == StepTurn::Do::StopAsKilled) {
                killed_ = true;
                return fail(AppError::internal("the undo stopped as though killed"));
            }
        }
        return undo_step(undo_place_, step);
    }

    // One more look at every old entry the steps moved aside, just before the pass ends: one
    // written since (through a descriptor the emulator opened before the pass) must go back.
    Result<void> old_entries_unchanged(std::span<const PassStep> steps) {
        for (const PassStep& step : steps) {
            if (step.kind == PassStepKind::NewFolder || step.kind == PassStepKind::NewFile)
                continue;
            auto old = old_entry_of(step);
            if (!old) return fail(refused(step, old.error()));
            if (!*old) continue;
            const EntryStatus* was = seen_.find(step.target);
            const Result<bool> look =
                was->kind == WalkedKind::Directory
                    ? tree_is_as_seen((*old)->at, step)
                    : Result<bool>(same_content_status(*was, entry_status((*old)->info)));
            if (auto same = still_as_seen(step, look); !same) return same;
        }
        if (options_.on_event) options_.on_event(PassEvent::OldFilesLooked);
        return {};
    }

    bool killed() const { return killed_; }

private:
    AppError refused(const PassStep& step, const AppError& reason) const {
        return root_.could_not(verb_of(step.kind), step.target, reason);
    }
    AppError changed(const PassStep& step) const {
        return changed_while_syncing(root_.full_path(step.target), doing_of(step.kind));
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

    struct OldEntry {
        std::string at;
        struct stat info;
    };

    // Where the old entry the step moved aside lies now, and how it looks; none when it is gone.
    Result<std::optional<OldEntry>> old_entry_of(const PassStep& step) {
        OldEntry old{temporary_path(step, pid_), {}};
        auto there = sys::lstat_if_any(root_.fd.get(), old.at);
        if (!there) return fail(there.error());
        // A replacement's old file is under the staged name after an exchange, where the new
        // one was; else under its aside name.
        if (step.kind == PassStepKind::Replace && (!*there || is_as_made(**there, step.made))) {
            old.at = aside_path(step, pid_);
            there = sys::lstat_if_any(root_.fd.get(), old.at);
            if (!there) return fail(there.error());
        }
        if (!*there) return std::optional<OldEntry>();
        old.info = **there;
        return std::optional<OldEntry>(std::move(old));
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
        if (!*look) return fail(changed(step));
        return {};
    }

    // Whether the step's target is still as the check saw it, just before the step changes it.
    Result<void> target_as_seen(const PassStep& step) {
        return still_as_seen(
            step, is_as_seen(std::string(step.target), step.target, ChangeTime::Compared));
    }

    // A move into a place that must be free: something there now was put there since the check.
    Result<void> moved_into_free_place(const PassStep& step, const Result<void>& moved) const {
        if (!moved && moved.error().os_code() == EEXIST) return fail(changed(step));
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
    const pid_t pid_ = ::getpid();
    RenameFlags flags_;
    UndoPlace undo_place_;
    bool killed_ = false;
};

void tell(const UnpackOptions& options, PassEvent event) {
    if (options.on_event) options.on_event(event);
}

// Every step taken so far undone in reverse, so that each place is as its own step left it,
// and that made durable; false when something refused it.
bool undo_taken(Pass& pass, const SaveRoot& root, std::span<const PassStep> taken,
                std::span<const MadeInside> made_inside, const UnpackOptions& options) {
    for (std::size_t i = taken.size(); i-- > 0;) {
        if (!pass.undo(i, taken[i])) return false;
    }
    return flush_changes(root, taken, options.flush, options.on_event, made_inside).has_value();
}

// Every step is taken, on disk, and the old entries looked at: the pass is finished, never
// undone. What it moved aside stays until the journal says so and the caller has recorded it;
// where either fails, both stay for the recovery to finish.
Result<void> finish(std::optional<PassJournal>& journal, StagedUnpack& staged,
                    const UnpackOptions& options) {
    staged.keep_everything();
    if (journal) {
        if (auto marked = journal->mark(PassState::Finished); !marked) return marked;
        tell(options, PassEvent::MarkedFinished);
    }
    if (options.when_finished) {
        if (auto recorded = options.when_finished(); !recorded) return recorded;
    }
    staged.let_go();
    staged.remove_temporary_names();
    tell(options, PassEvent::NamesRemoved);
    if (!journal) return {};
    if (auto removed = journal->remove(); !removed) return removed;
    tell(options, PassEvent::JournalRemoved);
    return {};
}

}  // namespace

Result<void> run_pass(const SaveRoot& root, StagedUnpack& staged, const SaveSnapshot& seen,
                      const UnpackOptions& options, std::optional<PassJournal>& journal) {
    std::vector<PassStep>& steps = staged.steps;
    std::sort(steps.begin(), steps.end(), comes_before);
    std::vector<MadeInside>& made_inside = staged.made_inside;
    std::sort(made_inside.begin(), made_inside.end(),
              [](const MadeInside& a, const MadeInside& b) { return a.target < b.target; });
    // Until the first step, nothing in the save has changed: a failure removes what staging
    // made, and then the journal.
    const auto before_any_step = [&](const AppError& error) -> Result<void> {
        staged.remove_temporary_names();
        if (journal) (void)journal->remove();
        return fail(error);
    };
    // Nothing in the save changes: it holds the new version already, and its next sync says so
    // whatever becomes of the record.
    if (steps.empty()) {
        auto recorded = options.when_finished ? options.when_finished() : Result<void>();
        if (!journal) return recorded;
        if (auto removed = journal->remove(); !removed) return removed;
        tell(options, PassEvent::JournalRemoved);
        return recorded;
    }
    if (journal) {
        // On the save's own file system the journal is on disk with the flush of the new files.
        std::optional<dev_t> flushed_whole;
        if (options.flush == Flush::FileSystem) {
            auto save_status = sys::fstat(root.fd.get());
            if (!save_status) return before_any_step(save_status.error());
            flushed_whole = save_status->st_dev;
        }
        if (auto written = journal->write_steps(steps, made_inside, flushed_whole); !written)
            return before_any_step(written.error());
        tell(options, PassEvent::JournalWritten);
    }
    // The new files are on disk before anything in the save changes.
    if (options.flush == Flush::FileSystem) {
        if (auto flushed = flush_changes(root, steps, options.flush, options.on_event); !flushed)
            return before_any_step(flushed.error());
    }

    Pass pass(root, seen, options, made_inside);
    std::size_t taken = 0;
    Result<void> outcome;
    // Memory may run out on the way like anything else that stops the pass: it is undone.
    std::exception_ptr thrown;
    try {
        while (taken < steps.size() && outcome) {
            ++taken;
            outcome = pass.take(taken - 1, steps[taken - 1]);
        }
        if (outcome) outcome = flush_changes(root, steps, options.flush, options.on_event);
        if (outcome) outcome = pass.old_entries_unchanged(steps);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (!thrown && outcome) return finish(journal, staged, options);
    if (pass.killed()) {
        staged.keep_everything();
        return outcome;
    }
    // Whatever the undo leaves, a kill in it must not make the pass look finished.
    if (journal) {
        try {
            (void)journal->mark(PassState::Undoing);
        } catch (...) {
        }
    }
    bool undone = false;
    try {
        undone = undo_taken(pass, root, std::span(steps).first(taken), made_inside, options);
    } catch (...) {
    }
    // Old entries may still lie under temporary names: they and the journal stay for the
    // recovery to finish the undo.
    if (!undone) staged.keep_everything();
    if (undone) {
        staged.remove_temporary_names();
        tell(options, PassEvent::NamesRemoved);
        if (journal) {
            if (auto removed = journal->remove(); !removed) {
                if (thrown) std::rethrow_exception(thrown);
                return fail(removed.error());
            }
            tell(options, PassEvent::JournalRemoved);
        }
    }
    if (thrown) std::rethrow_exception(thrown);
    return outcome;
}

}  // namespace vorn
