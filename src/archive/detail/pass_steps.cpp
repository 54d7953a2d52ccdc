/*
 * Gives each step of a pass its rank, its temporary names and the stamp that identifies its
 * entries, and does the moves and removals that rest on them. Names are computed afresh from the
 * target's parent folder, a number in the step and a process id, so a later process finds the same
 * entries only with the pid of the one that took the steps. What the file system refuses is
 * remembered in the caller's RenameFlags.
 */
#include "archive/detail/pass_steps.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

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

// Drop and Clear share a rank, so they mix by target: Clear of "a" comes before Drop of "b".
// NewFolder "z" (1) still precedes NewFile "a" (3).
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

}  // namespace

std::string SaveRoot::full_path(std::string_view relative) const {
    return utf8::lossy(joined_path(path, relative));
}

AppError SaveRoot::could_not(std::string_view step, std::string_view relative,
                             const AppError& reason) const {
    return AppError::io_message("could not " + std::string(step) + " " + full_path(relative) +
                                ": " + reason.call_failure());
}

// A strict order, fit for sorting. Within a phase a folder precedes what is below it, since "a"
// compares less than "a/b".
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

EntryStamp stamp_of(const struct stat& info) {
    return {info.st_ino, info.st_size, nanoseconds(info.st_mtim)};
}

// Renumbered drops only the inode test; size and time must still match to the nanosecond.
bool is_as_made(const struct stat& info, const EntryStamp& made, Inodes inodes) {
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
        // EEXIST and other real failures end here; only a missing flag leads on to the look.
        if (moved || !sys::is_unsupported(moved.error())) return moved;
        flags.no_replace = false;
    }
    // A plain rename silently replaces a file at `to`, so the look must come first.
    auto there = sys::lstat_if_any(root_fd, to);
    if (!there) return fail(there.error());
    if (*there) return fail(AppError::io_errno(EEXIST));
    return sys::rename(root_fd, from, to);
}

// Results of the removals are dropped, so one that fails does not stop the rest.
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
        // The name stays relative to root_fd, as joining it to the root path would build a string.
        if (temporary_name_into(name, parent_of_path(step.target), number, pid))
            sys::remove_tree_without_allocating(root_fd, name);
    };
    for (const PassStep& step : steps) {
        remove(step, step.temporary);
        if (step.kind == PassStepKind::Replace) remove(step, step.aside);
    }
}

}  // namespace vorn
