#include "archive/pull_recovery.hpp"

#include <cerrno>

#include "archive/detail/pass_flush.hpp"
#include "archive/detail/pass_journal.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/detail/pass_undo.hpp"
#include "platform/real_path.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

bool is_missing(const AppError& error) {
    return error.os_code() == ENOENT || error.os_code() == ENOTDIR;
}

AppError could_not_restore(const std::string& place, const AppError& reason) {
    return AppError::io_message("could not restore " + place +
                                " from a stopped pull: " + reason.call_failure());
}

// The journal names in `folder`, in no order; none when there is no folder.
Result<std::vector<std::string>> journal_names(const fs::path& folder) {
    std::vector<std::string> names;
    auto listing = sys::DirectoryListing::open(folder);
    if (!listing && is_missing(listing.error())) return names;
    if (!listing) return fail(listing.error());
    for (;;) {
        auto entry = listing->next();
        if (!entry) return fail(entry.error());
        if (*entry == nullptr) return names;
        if (is_journal_name((*entry)->d_name)) names.emplace_back((*entry)->d_name);
    }
}

// Whether the save's entries still have the inode numbers the journal names. A save copied
// away and back has new ones (some of which may happen to be old numbers again): a file the
// pull made, found with its size and time to the nanosecond under another number, tells.
Result<Inodes> inodes_of(const SaveRoot& root, const StoppedPass& pass) {
    for (const PassStep& step : pass.steps) {
        if (step.kind != PassStepKind::Replace && step.kind != PassStepKind::NewFile) continue;
        for (const std::string& place :
             {std::string(step.target), temporary_path(step, pass.pid)}) {
            auto there = sys::lstat_if_any(root.fd.get(), place);
            if (!there) return fail(there.error());
            if (*there && is_as_made(**there, step.made, Inodes::Renumbered) &&
                (*there)->st_ino != step.made.inode) {
                return Inodes::Renumbered;
            }
        }
    }
    return Inodes::Kept;
}

// Whether the disk shows every step of the pass taken. Only the pull's own temporary names
// tell, whatever the emulator did since: a step not taken still has its new entry there, or,
// where it moves an old entry aside, nothing there yet.
Result<bool> every_step_taken(const SaveRoot& root, const StoppedPass& pass, Inodes inodes) {
    for (const PassStep& step : pass.steps) {
        auto there = sys::lstat_if_any(root.fd.get(), temporary_path(step, pass.pid));
        if (!there) return fail(there.error());
        switch (step.kind) {
            case PassStepKind::Drop:
            case PassStepKind::Clear:
                if (!*there) return false;
                break;
            case PassStepKind::NewFolder:
            case PassStepKind::NewFile:
                if (*there) return false;
                break;
            case PassStepKind::Replace:
                if (*there && is_as_made(**there, step.made, inodes)) return false;
                break;
        }
    }
    return true;
}

// Records a pass that took every step: nothing of it is undone, and only its temporary names
// (the old entries it moved aside) are left to go, once the journal has.
Result<void> finish_recording(const fs::path& journal, const StoppedPass& pass,
                              const SaveRoot& root, const RecordFinishedPull& record) {
    if (record) {
        if (auto recorded = record(pass.note); !recorded) return recorded;
    }
    if (auto removed = remove_journal(journal); !removed) return removed;
    remove_temporary_names(root.path, pass.steps, pass.pid);
    return {};
}

// Undoes the steps of a pass that did not finish, as the disk shows them, and then drops the
// journal.
Result<void> undo_stopped_pass(const fs::path& journal, const StoppedPass& pass,
                               const SaveRoot& root, Inodes inodes) {
    RenameFlags flags;
    UndoPlace place{root, pass.pid, flags, inodes, pass.made_inside};
    for (std::size_t i = pass.steps.size(); i-- > 0;) {
        if (auto undone = undo_step(place, pass.steps[i]); !undone) {
            return fail(could_not_restore(root.full_path(pass.steps[i].target), undone.error()));
        }
    }
    if (auto flushed = flush_changes(root, pass.steps, Flush::EachFile, {}, pass.made_inside);
        !flushed) {
        return flushed;
    }
    if (auto removed = remove_journal(journal); !removed) return removed;
    remove_temporary_names(root.path, pass.steps, pass.pid);
    return {};
}

Result<void> resolve(const fs::path& journal, const StoppedPass& pass, const std::string& save,
                     const RecordFinishedPull& record, MissingSave missing) {
    auto fd = sys::open(save, sys::kDirectory);
    if (!fd) {
        if (!is_missing(fd.error())) return fail(could_not_restore(save, fd.error()));
        // A sync that finds no save where it now lies has nothing left to put back.
        if (missing == MissingSave::JournalGoes) return remove_journal(journal);
        return {};
    }
    const SaveRoot root{save, std::move(*fd)};
    auto inodes = inodes_of(root, pass);
    if (!inodes) return fail(could_not_restore(save, inodes.error()));
    if (!pass.undoing) {
        auto taken = every_step_taken(root, pass, *inodes);
        if (!taken) return fail(could_not_restore(save, taken.error()));
        if (*taken) return finish_recording(journal, pass, root, record);
    }
    return undo_stopped_pass(journal, pass, root, *inodes);
}

}  // namespace

Result<std::vector<StoppedPull>> list_stopped_pulls(const fs::path& journal_folder) {
    std::vector<StoppedPull> stopped;
    auto names = journal_names(journal_folder);
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
        auto pass = read_journal(journal_folder / name);
        if (!pass || !*pass) continue;
        stopped.push_back({std::move((*pass)->save.key), std::move((*pass)->save.path)});
    }
    return stopped;
}

Result<void> resolve_stopped_pulls(const fs::path& journal_folder, std::string_view key,
                                   const fs::path& save, const RecordFinishedPull& record,
                                   MissingSave missing) {
    if (journal_folder.empty()) return {};
    const std::string real = real_path_of(save);
    const fs::path own = journal_path(journal_folder, key);
    auto pass = read_journal(own, utf8::lossy(real));
    if (!pass) return fail(pass.error());
    if (*pass) {
        if (auto resolved = resolve(own, **pass, real, record, missing); !resolved) return resolved;
    }
    // A pull of the same save through another folder that tracks it.
    auto names = journal_names(journal_folder);
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
        const fs::path other = journal_folder / name;
        if (other == own) continue;
        auto found = read_journal(other);
        // Not known to be this save's: its own sync reports it.
        if (!found || !*found || (*found)->save.path != real) continue;
        if (auto resolved = resolve(other, **found, real, record, missing); !resolved)
            return resolved;
    }
    return {};
}

}  // namespace vorn
