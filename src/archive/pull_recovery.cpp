#include "archive/pull_recovery.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "archive/detail/pass_flush.hpp"
#include "archive/detail/pass_journal.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/detail/pass_undo.hpp"
#include "archive/detail/stopped_pass.hpp"
#include "platform/real_path.hpp"
#include "platform/staged_file.hpp"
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

AppError waits_for_save(const fs::path& save) {
    return AppError::io_message(utf8::lossy(save.native()) +
                                " is not there, and a stopped pull waits for it; nothing was "
                                "synced (is its disk mounted?)");
}

AppError runs_elsewhere(const fs::path& save) {
    return AppError::io_message("another pull of " + utf8::lossy(save.native()) +
                                " is running; sync again once it has finished");
}

// One stopped pass being resolved on the save where it is now.
struct Recovery {
    const SaveRoot& root;
    PassJournal& journal;
    const StoppedPass& pass;
    Inodes inodes;
    const ResolveOptions& options;

    void tell(PassEvent event) const {
        if (options.on_event) options.on_event(event);
    }
};

// The temporary names go first, then the journal, which says where they are until then.
Result<void> remove_names_then_journal(const Recovery& r) {
    remove_temporary_names(r.root.path, r.pass.steps, r.pass.pid);
    r.tell(PassEvent::NamesRemoved);
    if (auto removed = r.journal.remove(); !removed) return removed;
    r.tell(PassEvent::JournalRemoved);
    return {};
}

// Staging changed nothing in the save: it only made new entries under the pass's temporary
// names, in the folders its journal lists.
Result<void> remove_staged(const Recovery& r) {
    for (const std::string_view folder : r.pass.staging_folders) {
        const std::string at = folder.empty() ? "." : std::string(folder);
        auto listing = sys::DirectoryListing::open(r.root.fd.get(), at, O_NOFOLLOW);
        if (!listing && is_missing(listing.error())) continue;
        if (!listing) return fail(could_not_restore(r.root.full_path(folder), listing.error()));
        for (;;) {
            auto entry = listing->next();
            if (!entry) return fail(could_not_restore(r.root.full_path(folder), entry.error()));
            if (*entry == nullptr) break;
            if (staged_name_owner((*entry)->d_name) == r.pass.pid) {
                sys::remove_tree(listing->fd(), (*entry)->d_name);
            }
        }
    }
    r.tell(PassEvent::NamesRemoved);
    if (auto removed = r.journal.remove(); !removed) return removed;
    r.tell(PassEvent::JournalRemoved);
    return {};
}

// The pass is finished: recorded, unless its record is stored already, and only then are the
// old entries it moved aside let go.
Result<void> finish_forward(const Recovery& r) {
    if (r.options.record) {
        if (auto recorded = r.options.record(r.pass.note); !recorded) return recorded;
    }
    return remove_names_then_journal(r);
}

// Every step undone as far as the disk shows it taken, each place put back only where it is
// exactly as the pass made it.
Result<void> undo_all(const Recovery& r) {
    RenameFlags flags;
    UndoPlace place{r.root, r.pass.pid, flags, r.inodes, r.pass.made_inside, r.options.on_event};
    for (std::size_t i = r.pass.steps.size(); i-- > 0;) {
        const PassStep& step = r.pass.steps[i];
        if (auto undone = undo_step(place, step); !undone) {
            return fail(could_not_restore(r.root.full_path(step.target), undone.error()));
        }
    }
    if (auto flushed = flush_changes(r.root, r.pass.steps, Flush::EachFile, r.options.on_event,
                                     r.pass.made_inside);
        !flushed) {
        return flushed;
    }
    return remove_names_then_journal(r);
}

// From here on, whatever the disk shows of the steps, they are undone.
Result<void> mark_and_undo(const Recovery& r) {
    if (auto marked = r.journal.mark(PassState::Undoing); !marked) return marked;
    return undo_all(r);
}

// A pass that took every step is finished as the pass would have finished it: an old entry
// written since it was moved aside undoes it, keeping the write; the save is on disk before the
// pass is recorded.
Result<void> roll_forward(const Recovery& r) {
    auto as_seen = old_entries_as_seen(r.root, r.pass, r.inodes);
    if (!as_seen) return fail(could_not_restore(r.root.path, as_seen.error()));
    if (!*as_seen) return mark_and_undo(r);
    r.tell(PassEvent::OldFilesLooked);
    if (auto flushed = flush_changes(r.root, r.pass.steps, Flush::EachFile, r.options.on_event);
        !flushed) {
        return flushed;
    }
    if (auto marked = r.journal.mark(PassState::Finished); !marked) return marked;
    r.tell(PassEvent::MarkedFinished);
    return finish_forward(r);
}

Result<void> resolve_at(PassJournal& journal, const SaveRoot& root, const ResolveOptions& options) {
    auto pass = journal.read(utf8::lossy(root.path));
    if (!pass) return fail(pass.error());
    // Cut short as it was first written: its pass had made nothing.
    if (pass->torn) return journal.remove();
    auto inodes = inodes_of(root, *pass);
    if (!inodes) return fail(could_not_restore(root.path, inodes.error()));
    const Recovery recovery{root, journal, *pass, *inodes, options};
    switch (pass->state) {
        case PassState::Staging:
            return remove_staged(recovery);
        case PassState::Undoing:
            return undo_all(recovery);
        case PassState::Finished:
            // A pass finished on the folder it changed; in another one (a copy put in its
            // place) the steps tell whether it is there.
            if (*inodes == Inodes::Kept) return finish_forward(recovery);
            break;
        case PassState::InProgress:
            break;
    }
    auto taken = every_step_taken(root, *pass, *inodes);
    if (!taken) return fail(could_not_restore(root.path, taken.error()));
    return *taken ? roll_forward(recovery) : mark_and_undo(recovery);
}

// The journal at `path`, claimed and read, when it is one that a kill cut short as it was
// first written.
Result<void> remove_if_torn(const fs::path& path) {
    auto claim = PassJournal::claim(path);
    if (!claim) return fail(claim.error());
    if (!claim->journal) return {};
    auto pass = claim->journal->read();
    if (!pass || !pass->torn) return {};
    return claim->journal->remove();
}

}  // namespace

Result<std::vector<StoppedPull>> list_stopped_pulls(const fs::path& journal_folder) {
    auto names = journal_names(journal_folder);
    if (!names) return fail(names.error());
    auto found = find_journals(journal_folder);
    if (!found) return fail(found.error());
    std::vector<StoppedPull> stopped;
    for (FoundJournal& journal : *found) {
        stopped.push_back({std::move(journal.save.key), std::move(journal.save.path),
                           std::move(journal.save.named_path), journal.save.device,
                           journal.save.inode});
    }
    for (const std::string& name : *names) {
        const fs::path path = journal_folder / name;
        if (std::none_of(found->begin(), found->end(),
                         [&](const FoundJournal& journal) { return journal.path == path; })) {
            (void)remove_if_torn(path);
        }
    }
    return stopped;
}

bool leads_to_its_save(const StoppedPull& pull) {
    if (fs::path(real_path_of(pull.named_path)) != pull.save) return false;
    auto status = sys::stat(pull.save);
    return status && status->st_dev == pull.device && status->st_ino == pull.inode;
}

Result<void> resolve_stopped_pulls(const fs::path& journal_folder, std::string_view key,
                                   const fs::path& save, const ResolveOptions& options) {
    if (journal_folder.empty()) return {};
    const fs::path own_path = journal_path(journal_folder, key);
    auto own = PassJournal::claim(own_path);
    if (!own) return fail(own.error());
    if (own->held) return fail(runs_elsewhere(save));

    auto fd = sys::open(save, sys::kDirectory);
    if (!fd && !is_missing(fd.error())) {
        return fail(could_not_restore(utf8::lossy(save.native()), fd.error()));
    }
    if (!fd) {
        if (!own->journal) return {};
        // A journal stays until its save is back.
        auto pass = own->journal->read(utf8::lossy(save.native()));
        if (!pass) return fail(pass.error());
        if (pass->torn) return own->journal->remove();
        return fail(waits_for_save(save));
    }
    const std::string real = real_path_of(save);
    const SaveRoot root{real, std::move(*fd)};
    if (own->journal) {
        if (auto resolved = resolve_at(*own->journal, root, options); !resolved) return resolved;
    }
    // A pull of the same save through another folder that tracks it.
    auto found = find_journals(journal_folder);
    if (!found) return fail(found.error());
    for (const FoundJournal& other : *found) {
        if (other.path == own_path || other.save.path != real ||
            real_path_of(other.save.named_path) != real) {
            continue;
        }
        auto claim = PassJournal::claim(other.path);
        if (!claim) return fail(claim.error());
        if (claim->held) return fail(runs_elsewhere(save));
        if (!claim->journal) continue;
        if (auto resolved = resolve_at(*claim->journal, root, options); !resolved) return resolved;
    }
    return {};
}

Result<std::vector<pid_t>> pull_owners(const fs::path& journal_folder) {
    auto found = find_journals(journal_folder);
    if (!found) return fail(found.error());
    std::vector<pid_t> owners;
    owners.reserve(found->size());
    for (const FoundJournal& journal : *found)
        owners.push_back(journal.pid);
    return owners;
}

Result<void> drop_stopped_pulls(const fs::path& journal_folder,
                                const std::function<bool(std::string_view key)>& drops) {
    auto found = find_journals(journal_folder);
    if (!found) return fail(found.error());
    for (const FoundJournal& journal : *found) {
        if (!drops(journal.save.key)) continue;
        auto claim = PassJournal::claim(journal.path);
        if (!claim) return fail(claim.error());
        if (!claim->journal) continue;
        if (auto removed = claim->journal->remove(); !removed) return removed;
    }
    return {};
}

}  // namespace vorn
