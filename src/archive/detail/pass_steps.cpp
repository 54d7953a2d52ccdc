#include "archive/detail/pass_steps.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "archive/save_snapshot.hpp"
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

bool holds(const std::optional<struct stat>& entry, ino_t inode) {
    return entry && entry->st_ino == inode;
}

// Where what was at the target of a replacement is now: under the staged name after an
// exchange, under the aside name on the route without one. Either holds, if anything, what the
// step took from the target (the old file, or what the emulator had put there a moment before);
// the pull's own new file under the staged name means that the step never happened.
Result<std::optional<std::string>> taken_from_target(int root_fd, const PassStep& step, pid_t pid) {
    for (std::string place : {temporary_path(step, pid), aside_path(step, pid)}) {
        auto there = sys::lstat_if_any(root_fd, place);
        if (!there) return fail(there.error());
        if (*there && !is_as_made(**there, step.made)) return place;
    }
    return std::optional<std::string>();
}

// Puts the old file at `from` back in the place of the pull's unchanged new one: in one
// exchange, after which the new one is looked at again, so that a file the emulator put there
// in the meantime is exchanged back and kept.
Result<void> put_back_over_made(int root_fd, const std::string& from, const std::string& target,
                                const MadeEntry& made, RenameFlags& flags) {
    if (flags.exchange) {
        auto exchanged = sys::rename_exchange(root_fd, from, target);
        if (exchanged) {
            auto moved_out = sys::lstat_if_any(root_fd, from);
            if (!moved_out) return fail(moved_out.error());
            if (*moved_out && !is_as_made(**moved_out, made)) {
                return sys::rename_exchange(root_fd, from, target);
            }
            return {};
        }
        if (!sys::is_unsupported(exchanged.error())) return exchanged;
        flags.exchange = false;
    }
    return sys::rename(root_fd, from, target);
}

// Whatever lies under the aside name came from the target: the name was free when the step
// took it.
Result<void> undo_move_aside(int root_fd, const PassStep& step, pid_t pid, RenameFlags& flags) {
    const std::string aside = temporary_path(step, pid);
    auto moved = sys::lstat_if_any(root_fd, aside);
    if (!moved) return fail(moved.error());
    if (!*moved) return {};
    const std::string target(step.target);
    auto now = sys::lstat_if_any(root_fd, target);
    if (!now) return fail(now.error());
    // Something else took the place since: it stays, and the old entry goes.
    if (*now) return {};
    return move_to_free_place(root_fd, aside, target, flags);
}

Result<void> undo_new_folder(int root_fd, const PassStep& step, pid_t pid, RenameFlags& flags) {
    const std::string target(step.target);
    auto now = sys::lstat_if_any(root_fd, target);
    if (!now) return fail(now.error());
    if (!holds(*now, step.made.inode)) return {};
    return move_to_free_place(root_fd, target, temporary_path(step, pid), flags);
}

Result<void> undo_new_file(int root_fd, const PassStep& step, pid_t pid, RenameFlags& flags) {
    const std::string target(step.target);
    auto now = sys::lstat_if_any(root_fd, target);
    if (!now) return fail(now.error());
    if (!*now || !is_as_made(**now, step.made)) return {};
    const std::string staged = temporary_path(step, pid);
    if (auto moved = move_to_free_place(root_fd, target, staged, flags); !moved) return moved;
    // Written to in the moment between the look and the move: it goes back and stays.
    auto moved_out = sys::lstat_if_any(root_fd, staged);
    if (!moved_out) return fail(moved_out.error());
    if (*moved_out && !is_as_made(**moved_out, step.made)) {
        return move_to_free_place(root_fd, staged, target, flags);
    }
    return {};
}

Result<void> undo_replace(int root_fd, const PassStep& step, pid_t pid, RenameFlags& flags) {
    const std::string target(step.target);
    auto now = sys::lstat_if_any(root_fd, target);
    if (!now) return fail(now.error());
    if (holds(*now, step.old_inode)) return {};
    if (*now && !is_as_made(**now, step.made)) return {};
    auto old = taken_from_target(root_fd, step, pid);
    if (!old) return fail(old.error());
    // Nothing was taken, as when the emulator deleted the file before the step.
    if (!*old) return {};
    if (!*now) return move_to_free_place(root_fd, **old, target, flags);
    return put_back_over_made(root_fd, **old, target, step.made, flags);
}

// The folders the steps changed, each once.
std::vector<std::string_view> changed_folders(std::span<const PassStep> steps) {
    std::vector<std::string_view> folders;
    folders.reserve(steps.size());
    for (const PassStep& step : steps)
        folders.push_back(parent_of_path(step.target));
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

bool is_as_made(const struct stat& info, const MadeEntry& made) {
    return info.st_ino == made.inode && info.st_size == made.size &&
           nanoseconds(info.st_mtim) == made.modified_ns;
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

Result<void> undo_step(int root_fd, const PassStep& step, pid_t pid, RenameFlags& flags) {
    switch (step.kind) {
        case PassStepKind::Drop:
        case PassStepKind::Clear:
            return undo_move_aside(root_fd, step, pid, flags);
        case PassStepKind::NewFolder:
            return undo_new_folder(root_fd, step, pid, flags);
        case PassStepKind::Replace:
            return undo_replace(root_fd, step, pid, flags);
        case PassStepKind::NewFile:
            return undo_new_file(root_fd, step, pid, flags);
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

Result<void> flush_changes(const SaveRoot& root, std::span<const PassStep> steps, Flush flush) {
    const auto refused = [&](std::string_view folder, const AppError& reason) {
        return AppError::io_message("could not write " + root.full_path(folder) +
                                    " to disk: " + reason.call_failure());
    };
    const std::vector<std::string_view> folders = changed_folders(steps);
    if (flush == Flush::EachFile) {
        for (const std::string_view folder : folders) {
            if (auto flushed = sys::fsync_directory(root.fd.get(), std::string(folder)); !flushed) {
                return fail(refused(folder, flushed.error()));
            }
        }
        return {};
    }
    // The save itself, and each other file system mounted inside it where the steps changed
    // something.
    std::vector<dev_t> flushed;
    const auto flush_file_system_of = [&](std::string_view folder) -> Result<void> {
        const std::string path = folder.empty() ? "." : std::string(folder);
        auto status = sys::stat(root.fd.get(), path);
        if (!status) return fail(refused(folder, status.error()));
        if (std::find(flushed.begin(), flushed.end(), status->st_dev) != flushed.end()) return {};
        flushed.push_back(status->st_dev);
        auto fd = sys::open(root.fd.get(), path, sys::kDirectory);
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
    return {};
}

}  // namespace vorn
