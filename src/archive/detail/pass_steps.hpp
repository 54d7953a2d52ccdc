#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "archive/unpack_options.hpp"
#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

// One step of the pass that changes a save: as the pass takes it, as its journal records it, and
// as an undo reads the disk to reverse it. Paths are below the save, names of temporary entries
// numbers beside the target, so that a step stays small for saves of many files.

// The save a pass changes: its real path and a descriptor that every step starts from.
struct SaveRoot {
    std::string path;  // canonical
    UniqueFd fd;
    // The full path of `relative` as the player reads it.
    std::string full_path(std::string_view relative) const;
    // How a pull says that one of its steps was refused at `relative`.
    AppError could_not(std::string_view step, std::string_view relative,
                       const AppError& reason) const;
};

// What tells an entry the pass made or moved aside, by what stays when it is renamed: a rename
// changes the change time, a write the modification time.
struct EntryStamp {
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
};

struct PassStep {
    PassStepKind kind = PassStepKind::NewFile;
    // Its temporary name beside the target: the staged file or folder, or where the old entry
    // goes (Drop, Clear).
    std::uint64_t temporary = 0;
    // Replace: where the old file goes on the route without exchange.
    std::uint64_t aside = 0;
    std::string_view target;
    // Drop, Clear, Replace: the entry that was at the target, as the pass saw it.
    EntryStamp old{};
    bool old_is_folder = false;
    EntryStamp made{};  // NewFolder (its inode), Replace, NewFile
};

// A file or folder the pull wrote inside a new folder, by its final place: no step of its own
// moves it, but the undo of the folder must tell it from what the emulator wrote there since.
struct MadeInside {
    bool is_folder = false;
    // Where an undo moves the file to look at it once more before it deletes it.
    std::uint64_t temporary = 0;
    std::string_view target;
    EntryStamp made{};  // a folder: its inode
};

// The pass's order: what is moved aside first, then new folders, replacements and new files,
// each kind by its target, so that every place is free before something new goes there.
bool comes_before(const PassStep& a, const PassStep& b);

// The step's temporary names below the save: the staged entry or where an old one goes, and
// the aside name of a replacement. `pid` is the process that took the step.
std::string temporary_path(const PassStep& step, pid_t pid);
std::string aside_path(const PassStep& step, pid_t pid);

// Whether an entry's inode number still tells what it is: not in a save that was copied since,
// which numbers every entry anew.
enum class Inodes : bool { Kept, Renumbered };

EntryStamp stamp_of(const struct stat& info);
bool is_as_made(const struct stat& info, const EntryStamp& made, Inodes inodes = Inodes::Kept);

// The renames the file system takes, found out as the pass goes.
struct RenameFlags {
    bool exchange = true;
    bool no_replace = true;
};
RenameFlags flags_for(RenameRoute route);

// Moves `from` to `to` only while nothing is at `to`: in one step, or, without the flag, a look
// at `to` a moment before. EEXIST when something is there.
Result<void> move_to_free_place(int root_fd, const std::string& from, const std::string& to,
                                RenameFlags& flags);

// Removes whatever is under the steps' temporary names below `root`, folders with all in them,
// on several threads: on a disk that discards what is freed as it goes, deleting thousands of
// old files one after the other takes far longer than the pass itself.
void remove_temporary_names(const std::string& root, std::span<const PassStep> steps, pid_t pid);

// The same, on this thread alone and without asking for memory, for when memory has run out.
void remove_temporary_files_here(int root_fd, std::span<const PassStep> steps, pid_t pid) noexcept;

}  // namespace vorn
