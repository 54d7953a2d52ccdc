#include "archive/detail/stopped_pass.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/save_snapshot.hpp"
#include "platform/paths.hpp"
#include "platform/staged_file.hpp"
#include "platform/system_calls.hpp"

namespace vorn {
namespace {

enum class Taken : std::uint8_t { Yes, No, Unknown };

bool is_folder(const struct stat& info) {
    return S_ISDIR(info.st_mode);
}

// Whether `info` is the old entry the step names, as the pass saw it: by its kind, and a file by
// its size and time, which a copy keeps; and by its number where numbers tell. A number alone
// does not tell: once the old entry is deleted (with a folder the game rewrote), a new file may
// be given its number.
bool is_old(const struct stat& info, const PassStep& step, Inodes inodes) {
    if (inodes == Inodes::Kept && info.st_ino != step.old.inode) return false;
    if (is_folder(info) != step.old_is_folder) return false;
    if (step.old_is_folder)
        return inodes == Inodes::Kept || nanoseconds(info.st_mtim) == step.old.modified_ns;
    return nanoseconds(info.st_mtim) == step.old.modified_ns && info.st_size == step.old.size;
}

// Whether `info` is what the pass made for the step: by its number where numbers tell, else a
// file by its size and time and a folder by its kind, since what staging wrote in it moved its
// time.
bool is_made(const struct stat& info, const PassStep& step, Inodes inodes) {
    if (inodes == Inodes::Kept) return info.st_ino == step.made.inode;
    if (step.kind == PassStepKind::NewFolder) return is_folder(info);
    return S_ISREG(info.st_mode) && is_as_made(info, step.made, Inodes::Renumbered);
}

// A step as its target shows it, and only where the target cannot tell, as its temporary name
// does: the game may have deleted the folder that holds the name, and a tool may have renamed
// it, but neither puts the old entry back at its place, nor the pass's new one.
Result<Taken> judge(const SaveRoot& root, const StoppedPass& pass, const PassStep& step,
                    Inodes inodes) {
    auto target = sys::lstat_if_any(root.fd.get(), std::string(step.target));
    if (!target) return fail(target.error());
    auto staged = sys::lstat_if_any(root.fd.get(), temporary_path(step, pass.pid));
    if (!staged) return fail(staged.error());
    const auto holds_old = [&](const std::optional<struct stat>& there) {
        return there && is_old(*there, step, inodes);
    };
    const auto holds_made = [&](const std::optional<struct stat>& there) {
        return there && is_made(*there, step, inodes);
    };
    switch (step.kind) {
        case PassStepKind::Drop:
        case PassStepKind::Clear:
            if (holds_old(*target)) return Taken::No;
            if (holds_old(*staged)) return Taken::Yes;
            break;
        case PassStepKind::NewFolder:
        case PassStepKind::NewFile:
            if (holds_made(*target)) return Taken::Yes;
            if (holds_made(*staged)) return Taken::No;
            break;
        case PassStepKind::Replace:
            if (holds_old(*target)) return Taken::No;
            if (holds_made(*target)) return Taken::Yes;
            // On the route without exchange, stopped between its two moves.
            if (holds_made(*staged)) return Taken::No;
            break;
    }
    return Taken::Unknown;
}

// Whether an entry at `place` (none when empty) has the size and time of `stamp` under another
// number.
Result<bool> renumbered_at(const SaveRoot& root, const std::string& place,
                           const EntryStamp& stamp) {
    if (place.empty()) return false;
    auto there = sys::lstat_if_any(root.fd.get(), place);
    if (!there) return fail(there.error());
    return *there && S_ISREG((*there)->st_mode) && is_as_made(**there, stamp, Inodes::Renumbered) &&
           (*there)->st_ino != stamp.inode;
}

}  // namespace

Result<Inodes> inodes_of(const SaveRoot& root, const StoppedPass& pass) {
    auto status = sys::fstat(root.fd.get());
    if (!status) return fail(status.error());
    if (status->st_dev != pass.save.device || status->st_ino != pass.save.inode) {
        return Inodes::Renumbered;
    }
    const auto any_renumbered = [&](std::initializer_list<std::string> places,
                                    const EntryStamp& stamp) -> Result<bool> {
        for (const std::string& place : places) {
            auto found = renumbered_at(root, place, stamp);
            if (!found || *found) return found;
        }
        return false;
    };
    for (const PassStep& step : pass.steps) {
        const std::string target(step.target);
        Result<bool> found = false;
        switch (step.kind) {
            case PassStepKind::Drop:
            case PassStepKind::Clear:
                if (!step.old_is_folder) {
                    found = any_renumbered({target, temporary_path(step, pass.pid)}, step.old);
                }
                break;
            case PassStepKind::NewFolder:
                break;
            case PassStepKind::Replace:
                found = any_renumbered(
                    {target, temporary_path(step, pass.pid), aside_path(step, pass.pid)},
                    step.made);
                if (found && !*found) {
                    found = any_renumbered(
                        {target, temporary_path(step, pass.pid), aside_path(step, pass.pid)},
                        step.old);
                }
                break;
            case PassStepKind::NewFile:
                found = any_renumbered({target, temporary_path(step, pass.pid)}, step.made);
                break;
        }
        if (!found) return fail(found.error());
        if (*found) return Inodes::Renumbered;
    }
    // What the pass wrote inside new folders tells as much: a pull that only adds folders and
    // drops files replaces nothing else. Such a file is at its place, where an undo took it out,
    // or, before its folder's step, inside the folder's staged name.
    std::vector<const PassStep*> new_folders;
    for (const PassStep& step : pass.steps) {
        if (step.kind == PassStepKind::NewFolder) new_folders.push_back(&step);
    }
    const auto by_target = [](const PassStep* a, std::string_view b) { return a->target < b; };
    const auto staged_place = [&](std::string_view target) {
        std::string place;
        any_folder_above(target, [&](std::string_view folder) {
            const auto found =
                std::lower_bound(new_folders.begin(), new_folders.end(), folder, by_target);
            if (found == new_folders.end() || (*found)->target != folder) return false;
            place = temporary_path(**found, pass.pid) + std::string(target.substr(folder.size()));
            return true;
        });
        return place;
    };
    for (const MadeInside& entry : pass.made_inside) {
        if (entry.is_folder) continue;
        auto found = any_renumbered(
            {std::string(entry.target),
             temporary_name_in(parent_of_path(entry.target), entry.temporary, pass.pid),
             staged_place(entry.target)},
            entry.made);
        if (!found) return fail(found.error());
        if (*found) return Inodes::Renumbered;
    }
    return Inodes::Kept;
}

Result<bool> every_step_taken(const SaveRoot& root, const StoppedPass& pass, Inodes inodes) {
    for (const PassStep& step : pass.steps) {
        auto taken = judge(root, pass, step, inodes);
        if (!taken) return fail(taken.error());
        if (*taken == Taken::No) return false;
    }
    return true;
}

Result<bool> old_entries_as_seen(const SaveRoot& root, const StoppedPass& pass, Inodes inodes) {
    for (const PassStep& step : pass.steps) {
        if (step.kind == PassStepKind::NewFolder || step.kind == PassStepKind::NewFile) continue;
        // A replaced file's old one lies under the staged name after an exchange, else under
        // its aside name.
        auto there = sys::lstat_if_any(root.fd.get(), temporary_path(step, pass.pid));
        if (!there) return fail(there.error());
        if (step.kind == PassStepKind::Replace && (!*there || is_made(**there, step, inodes))) {
            there = sys::lstat_if_any(root.fd.get(), aside_path(step, pass.pid));
            if (!there) return fail(there.error());
        }
        // Gone with a folder the game deleted: nothing of it is left to keep.
        if (!*there) continue;
        const struct stat& old = **there;
        const bool same = is_folder(old) == step.old_is_folder &&
                          nanoseconds(old.st_mtim) == step.old.modified_ns &&
                          (step.old_is_folder || old.st_size == step.old.size);
        if (!same) return false;
    }
    return true;
}

}  // namespace vorn
