#include "archive/detail/pass_undo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "archive/tree_walk.hpp"
#include "platform/paths.hpp"
#include "platform/staged_file.hpp"
#include "platform/system_calls.hpp"

namespace vorn {
namespace {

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
                                const std::string& target, const EntryStamp& made) {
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
                                const EntryStamp& made) {
    const int root_fd = place.root.fd.get();
    if (auto moved = move_to_free_place(root_fd, target, out, place.flags); !moved) return moved;
    auto moved_out = sys::lstat_if_any(root_fd, out);
    if (!moved_out) return fail(moved_out.error());
    if (*moved_out && !is_as_made(**moved_out, made, place.inodes)) {
        return move_to_free_place(root_fd, out, target, place.flags);
    }
    if (place.on_event) place.on_event(PassEvent::MadeFileTakenOut);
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
    if (place.inodes == Inodes::Kept && (*now)->st_ino == step.old.inode) return {};
    if (!is_as_made(**now, step.made, place.inodes)) return {};
    auto old = taken_from_target(place, step);
    if (!old) return fail(old.error());
    // Nothing was taken, as when the emulator deleted the file before the step.
    if (!*old) return {};
    return put_back_over_made(place, **old, target, step.made);
}

}  // namespace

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

}  // namespace vorn
