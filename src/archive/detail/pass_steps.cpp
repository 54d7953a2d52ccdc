#include "archive/detail/pass_steps.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/save_snapshot.hpp"
#include "archive/tree_walk.hpp"
#include "platform/chunk_board.hpp"
#include "platform/paths.hpp"
#include "platform/staged_file.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

// Steps whose temporary names one thread removes at a time.
constexpr std::size_t kRemovalChunk = 32;

int phase_of(PassStepKind kind) {
    switch (kind) {
        case PassStepKind::Drop:
        case PassStepKind::Clear:
            return 0;
        case PassStepKind::NewFolder:
            return 1;
        case PassStepKind::Replace:
            return 2;
        case PassStepKind::NewFile:
            return 3;
    }
    return 3;
}

// Where what was at the target of a replacement is now: under the staged name after an
// exchange, under the aside name on the route without one. Either holds, if anything, what the
// step took from the target (the old file, or what the emulator had put there a moment before);
// the pull's own new file under the staged name means that the step never happened.
Result<std::optional<std::string>> taken_from_target(const UndoPlace& place, const PassStep& step) {
    for (std::string name : {temporary_path(step, place.pid), aside_path(step, place.pid)}) {
        auto there = sys::lstat_if_any(place.root.fd.get(), name);
        if (!there) return fail(there.error());
        if (*there && !is_as_made(**there, step.made, place.inodes)) return name;
    }
    return std::optional<std::string>();
}

// Puts the old file at `from` back in the place of the pull's unchanged new one: in one
// exchange, after which the new one is looked at again, so that a file the emulator put there
// in the meantime is exchanged back and kept.
Result<void> put_back_over_made(UndoPlace& place, const std::string& from,
                                const std::string& target, const MadeEntry& made) {
    const int root_fd = place.root.fd.get();
    if (place.flags.exchange) {
        auto exchanged = sys::rename_exchange(root_fd, from, target);
        if (exchanged) {
            auto moved_out = sys::lstat_if_any(root_fd, from);
            if (!moved_out) return fail(moved_out.error());
            if (*moved_out && !is_as_made(**moved_out, made, place.inodes)) {
                return sys::rename_exchange(root_fd, from, target);
            }
            return {};
        }
        if (!sys::is_unsupported(exchanged.error())) return exchanged;
        place.flags.exchange = false;
    }
    return sys::rename(root_fd, from, target);
}

// Moves the pull's own file at `target` out to `out`, looks at it once more there and deletes
// it; written to in the moment between the look and the move, it goes back and stays.
Result<void> take_out_made_file(UndoPlace& place, const std::string& target, const std::string& out,
                                const MadeEntry& made) {
    const int root_fd = place.root.fd.get();
    if (auto moved = move_to_free_place(root_fd, target, out, place.flags); !moved) return moved;
    auto moved_out = sys::lstat_if_any(root_fd, out);
    if (!moved_out) return fail(moved_out.error());
    if (*moved_out && !is_as_made(**moved_out, made, place.inodes)) {
        return move_to_free_place(root_fd, out, target, place.flags);
    }
    if (auto removed = sys::unlink(root_fd, out); !removed && removed.error().os_code() != ENOENT)
        return removed;
    return {};
}

// Whatever lies under the aside name came from the target: the name was free when the step
// took it.
Result<void> undo_move_aside(UndoPlace& place, const PassStep& step) {
    const int root_fd = place.root.fd.get();
    const std::string aside = temporary_path(step, place.pid);
    auto moved = sys::lstat_if_any(root_fd, aside);
    if (!moved) return fail(moved.error());
    if (!*moved) return {};
    const std::string target(step.target);
    auto now = sys::lstat_if_any(root_fd, target);
    if (!now) return fail(now.error());
    // Something else took the place since: it stays, and the old entry goes.
    if (*now) return {};
    return move_to_free_place(root_fd, aside, target, place.flags);
}

// Removes a folder the pull made, unless something is in it: then it stays, and so does what
// is in it.
Result<void> remove_made_folder(int root_fd, const std::string& folder) {
    auto removed = sys::rmdir(root_fd, folder);
    if (removed) return {};
    const int code = removed.error().os_code();
    if (code == ENOTEMPTY || code == EEXIST || code == ENOENT || code == ENOTDIR) return {};
    return removed;
}

// The entries the pull made inside the new folder at `folder`.
std::span<const MadeInside> made_below(std::span<const MadeInside> made, std::string_view folder) {
    const auto below = [&](const MadeInside& entry) {
        return entry.target.size() > folder.size() && entry.target.starts_with(folder) &&
               entry.target[folder.size()] == '/';
    };
    const auto first = std::lower_bound(
        made.begin(), made.end(), folder,
        [](const MadeInside& entry, std::string_view key) { return entry.target < key; });
    auto end = first;
    while (end != made.end() && (end->target == folder || below(*end)))
        ++end;
    return {first, end};
}

const MadeInside* made_at(std::span<const MadeInside> made, std::string_view target) {
    const auto found = std::lower_bound(
        made.begin(), made.end(), target,
        [](const MadeInside& entry, std::string_view key) { return entry.target < key; });
    return found != made.end() && found->target == target ? &*found : nullptr;
}

// A new folder goes only with nothing in it but the pull's own unchanged entries: those leave,
// deepest first, and whatever else is in it stays, with the folders on its way.
Result<void> undo_new_folder(UndoPlace& place, const PassStep& step) {
    const int root_fd = place.root.fd.get();
    const std::string target(step.target);
    auto now = sys::lstat_if_any(root_fd, target);
    if (!now) return fail(now.error());
    if (!*now || !S_ISDIR((*now)->st_mode)) return {};
    if (place.inodes == Inodes::Kept && (*now)->st_ino != step.made.inode) return {};

    const std::span<const MadeInside> made = made_below(place.made_inside, target);
    std::vector<std::string> folders;
    auto walked =
        visit_below(joined_path(place.root.path, target), [&](WalkedItem& item) -> Result<void> {
            std::string at = joined_path(target, item.relative);
            const MadeInside* entry = made_at(made, at);
            if (entry == nullptr) return Result<void>();
            if (item.kind == WalkedKind::Directory) {
                if (entry->is_folder) folders.push_back(std::move(at));
                return Result<void>();
            }
            if (entry->is_folder || item.kind != WalkedKind::RegularFile) return Result<void>();
            auto info = sys::lstat_if_any(root_fd, at);
            if (!info) return fail(info.error());
            if (!*info || !is_as_made(**info, entry->made, place.inodes)) return Result<void>();
            return take_out_made_file(
                place, at, temporary_name_in(parent_of_path(at), entry->temporary, place.pid),
                entry->made);
        });
    if (!walked) return walked;
    // An undo killed between moving a file out and deleting it left it under that name.
    for (const MadeInside& entry : made) {
        if (entry.is_folder) continue;
        const std::string out =
            temporary_name_in(parent_of_path(entry.target), entry.temporary, place.pid);
        auto info = sys::lstat_if_any(root_fd, out);
        if (!info) return fail(info.error());
        if (*info && is_as_made(**info, entry.made, place.inodes)) (void)sys::unlink(root_fd, out);
    }
    // Below before above: a longer path never holds a shorter one.
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : folders) {
        auto info = sys::lstat_if_any(root_fd, folder);
        if (!info) return fail(info.error());
        const MadeInside* entry = made_at(made, folder);
        if (!*info || (place.inodes == Inodes::Kept && (*info)->st_ino != entry->made.inode))
            continue;
        if (auto removed = remove_made_folder(root_fd, folder); !removed) return removed;
    }
    return remove_made_folder(root_fd, target);
}

Result<void> undo_new_file(UndoPlace& place, const PassStep& step) {
    const std::string target(step.target);
    auto now = sys::lstat_if_any(place.root.fd.get(), target);
    if (!now) return fail(now.error());
    if (!*now || !is_as_made(**now, step.made, place.inodes)) return {};
    return take_out_made_file(place, target, temporary_path(step, place.pid), step.made);
}

// A replacement whose target is empty: stopped between the two moves of the route without
// exchange, the new file still waits under its staged name and the old one goes back; else the
// emulator deleted the pull's file, and that stays.
Result<void> undo_half_replace(UndoPlace& place, const PassStep& step) {
    const int root_fd = place.root.fd.get();
    auto staged = sys::lstat_if_any(root_fd, temporary_path(step, place.pid));
    if (!staged) return fail(staged.error());
    if (!*staged || !is_as_made(**staged, step.made, place.inodes)) return {};
    const std::string aside = aside_path(step, place.pid);
    auto old = sys::lstat_if_any(root_fd, aside);
    if (!old) return fail(old.error());
    if (!*old) return {};
    return move_to_free_place(root_fd, aside, std::string(step.target), place.flags);
}

Result<void> undo_replace(UndoPlace& place, const PassStep& step) {
    const std::string target(step.target);
    auto now = sys::lstat_if_any(place.root.fd.get(), target);
    if (!now) return fail(now.error());
    if (!*now) return undo_half_replace(place, step);
    if (place.inodes == Inodes::Kept && (*now)->st_ino == step.old_inode) return {};
    if (!is_as_made(**now, step.made, place.inodes)) return {};
    auto old = taken_from_target(place, step);
    if (!old) return fail(old.error());
    // Nothing was taken, as when the emulator deleted the file before the step.
    if (!*old) return {};
    return put_back_over_made(place, **old, target, step.made);
}

// The folders the steps changed, and those an undo takes entries out of, each once.
std::vector<std::string_view> changed_folders(std::span<const PassStep> steps,
                                              std::span<const MadeInside> made_inside) {
    std::vector<std::string_view> folders;
    folders.reserve(steps.size() + made_inside.size());
    for (const PassStep& step : steps)
        folders.push_back(parent_of_path(step.target));
    for (const MadeInside& entry : made_inside)
        folders.push_back(parent_of_path(entry.target));
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

}  // namespace

std::string SaveRoot::full_path(std::string_view relative) const {
    return utf8::lossy(joined_path(path, relative));
}

AppError SaveRoot::could_not(std::string_view step, std::string_view relative,
                             const AppError& reason) const {
    return AppError::io_message("could not " + std::string(step) + " " + full_path(relative) +
                                ": " + reason.call_failure());
}

bool comes_before(const PassStep& a, const PassStep& b) {
    const int a_phase = phase_of(a.kind);
    const int b_phase = phase_of(b.kind);
    if (a_phase != b_phase) return a_phase < b_phase;
    return a.target < b.target;
}

std::string temporary_path(const PassStep& step, pid_t pid) {
    return temporary_name_in(parent_of_path(step.target), step.temporary, pid);
}

std::string aside_path(const PassStep& step, pid_t pid) {
    return temporary_name_in(parent_of_path(step.target), step.aside, pid);
}

MadeEntry made_of(const struct stat& info) {
    return {info.st_ino, info.st_size, nanoseconds(info.st_mtim)};
}

bool is_as_made(const struct stat& info, const MadeEntry& made, Inodes inodes) {
    return (inodes == Inodes::Renumbered || info.st_ino == made.inode) &&
           info.st_size == made.size && nanoseconds(info.st_mtim) == made.modified_ns;
}

RenameFlags flags_for(RenameRoute route) {
    return {.exchange = route != RenameRoute::WithoutExchange,
            .no_replace = route != RenameRoute::WithoutNoReplace};
}

Result<void> move_to_free_place(int root_fd, const std::string& from, const std::string& to,
                                RenameFlags& flags) {
    if (flags.no_replace) {
        auto moved = sys::rename_no_replace(root_fd, from, to);
        if (moved || !sys::is_unsupported(moved.error())) return moved;
        flags.no_replace = false;
    }
    auto there = sys::lstat_if_any(root_fd, to);
    if (!there) return fail(there.error());
    if (*there) return fail(AppError::io_errno(EEXIST));
    return sys::rename(root_fd, from, to);
}

Result<void> undo_step(UndoPlace& place, const PassStep& step) {
    switch (step.kind) {
        case PassStepKind::Drop:
        case PassStepKind::Clear:
            return undo_move_aside(place, step);
        case PassStepKind::NewFolder:
            return undo_new_folder(place, step);
        case PassStepKind::Replace:
            return undo_replace(place, step);
        case PassStepKind::NewFile:
            return undo_new_file(place, step);
    }
    return {};
}

void remove_temporary_names(const std::string& root, std::span<const PassStep> steps, pid_t pid) {
    work_all_in_chunks(steps.size(), kRemovalChunk, [&](std::size_t i) {
        sys::remove_tree(joined_path(root, temporary_path(steps[i], pid)));
        if (steps[i].kind == PassStepKind::Replace)
            sys::remove_tree(joined_path(root, aside_path(steps[i], pid)));
        return true;
    });
}

void remove_temporary_files_here(int root_fd, std::span<const PassStep> steps, pid_t pid) noexcept {
    // The name of each, written where it is used: nothing here may ask for memory.
    char name[PATH_MAX];
    const auto remove = [&](const PassStep& step, std::uint64_t number) {
        if (temporary_name_into(name, parent_of_path(step.target), number, pid))
            sys::remove_tree_without_allocating(root_fd, name);
    };
    for (const PassStep& step : steps) {
        remove(step, step.temporary);
        if (step.kind == PassStepKind::Replace) remove(step, step.aside);
    }
}

Result<void> flush_changes(const SaveRoot& root, std::span<const PassStep> steps, Flush flush,
                           const std::function<void(PassEvent)>& on_event,
                           std::span<const MadeInside> made_inside) {
    const auto refused = [&](std::string_view folder, const AppError& reason) {
        return AppError::io_message("could not write " + root.full_path(folder) +
                                    " to disk: " + reason.call_failure());
    };
    // A folder no longer there (deleted, or a file in its place) holds nothing left to flush.
    const auto gone = [](const AppError& error) {
        return error.os_code() == ENOENT || error.os_code() == ENOTDIR;
    };
    const std::vector<std::string_view> folders = changed_folders(steps, made_inside);
    if (flush == Flush::EachFile) {
        for (const std::string_view folder : folders) {
            auto flushed = sys::fsync_directory(root.fd.get(), std::string(folder));
            if (!flushed && !gone(flushed.error())) return fail(refused(folder, flushed.error()));
        }
        if (on_event) on_event(PassEvent::Flushed);
        return {};
    }
    // The save itself, and each other file system mounted inside it where the steps changed
    // something.
    std::vector<dev_t> flushed;
    const auto flush_file_system_of = [&](std::string_view folder) -> Result<void> {
        const std::string path = folder.empty() ? "." : std::string(folder);
        auto status = sys::stat(root.fd.get(), path);
        if (!status && gone(status.error())) return {};
        if (!status) return fail(refused(folder, status.error()));
        if (std::find(flushed.begin(), flushed.end(), status->st_dev) != flushed.end()) return {};
        flushed.push_back(status->st_dev);
        auto fd = sys::open(root.fd.get(), path, sys::kDirectory);
        if (!fd && gone(fd.error())) return {};
        if (!fd) return fail(refused(folder, fd.error()));
        if (auto synced = sys::syncfs(fd->get()); !synced) {
            return fail(refused(folder, synced.error()));
        }
        return {};
    };
    if (auto whole = flush_file_system_of(""); !whole) return whole;
    for (const std::string_view folder : folders) {
        if (auto whole = flush_file_system_of(folder); !whole) return whole;
    }
    if (on_event) on_event(PassEvent::Flushed);
    return {};
}

}  // namespace vorn
