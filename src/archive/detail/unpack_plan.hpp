#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/detail/pass_steps.hpp"
#include "archive/save_archive.hpp"
#include "archive/save_snapshot.hpp"
#include "error/app_error.hpp"
#include "platform/text_arena.hpp"

namespace vorn {

// What unpacking an archive makes of it, between reading the members and changing the save.

// A member as read from the archive, checked, its path cleaned.
struct ArchiveMember {
    std::string_view key;  // the cleaned path, as the mirror step compares it
    std::span<const std::uint8_t> data;
    bool directory;
    // A file member whose place a later one of the archive takes too: only the later is written.
    bool superseded = false;
};

// The members in archive order, their keys kept side by side: a save may hold many thousands.
struct ArchiveMembers {
    std::vector<ArchiveMember> list;
    TextArena keys;
};

// A member's path as unpacking compares it: ".." becomes "_" (left to right, without
// overlap), then leading "/" go.
std::string clean_member_path(std::string_view path);

// Every member, its header, data and path checked, before anything is written. Each refusal
// names the member, or says what the archive as a whole is not.
Result<ArchiveMembers> read_members(std::span<const std::uint8_t> archive);

// The error of an archive that needs one place both as a file and as a directory.
AppError type_clash(const ArchiveMember& member);

// The member's place below the destination as a list of names, "" and "." left out.
std::vector<std::string_view> names_of(std::string_view cleaned);

// A place reached through a link is written only where the disk already has the right kind
// of entry: replacing what a link leads to could undo another member.
enum class Reach : std::uint8_t { Direct, ThroughLink };

struct Placement {
    const ArchiveMember* member;
    std::string_view target;  // below the destination ("" for itself), no link in it
    Reach reach;
    bool was_absent;  // nothing was at the target when it was checked
};

// The placements, their targets that are not their members' keys kept side by side.
struct Placements {
    std::vector<Placement> list;
    TextArena targets;
};

// Where every member goes below `destination` (a canonical path), checked before anything is
// written: none may lie outside it, a place reached through a link must already hold an entry
// of the member's kind, and no place may be reached under two member paths or be both a file
// and a directory. A file member repeated under one path is placed once, with its later data.
Result<Placements> place_members(const ArchiveMembers& members,
                                 const std::filesystem::path& destination);

// Everything an unpack prepares before it changes anything that was in the save, and the steps
// of the pass that will. Unless kept, what the pull wrote or moved aside under its temporary
// names goes with it: the staged files and folders when the pass never ran or was undone, the
// old entries once the pass has ended.
class StagedUnpack {
public:
    explicit StagedUnpack(const SaveRoot& root) : root_(root) {}
    StagedUnpack(const StagedUnpack&) = delete;
    StagedUnpack& operator=(const StagedUnpack&) = delete;
    ~StagedUnpack();

    // Leaves the disk as a kill would, for the journal's reader.
    void keep_everything() { kept_ = true; }
    // Removes what lies under the temporary names now, unless it is kept; what is left when
    // this goes is removed then.
    void remove_temporary_names();
    // A target that no placement holds (a folder, a file the new version drops), kept here for
    // the steps that name it.
    std::string_view hold(std::string_view text) { return texts_.keep(text); }
    // The number of the next temporary name.
    std::uint64_t next_number() { return next_number_++; }
    void numbers_start_at(std::uint64_t first) { next_number_ = first; }

    std::vector<PassStep> steps;
    // Folders the pull made inside new folders, to flush before the pass when files are flushed
    // one by one.
    std::vector<std::string> made_folders;

private:
    const SaveRoot& root_;
    TextArena texts_;
    std::uint64_t next_number_ = 0;
    bool kept_ = false;
    bool removed_ = false;
};

// Makes the folders the members need and writes every file member whose target does not hold
// its bytes: into a new folder under its final name, else beside its target under a temporary
// name, several at once, each on its way to the disk as it is written. Records a step of the
// pass for each entry the pass will move. Nothing in the save is replaced or deleted here.
Result<void> stage_members(const Placements& placements, const SaveRoot& root, Flush flush,
                           StagedUnpack& staged);

// Makes sure that the save is still as `seen` saw it, apart from what staging added under
// temporary names, and adds a step for each plain file that no member holds.
Result<void> check_save_and_list_drops(const SaveRoot& root, const ArchiveMembers& members,
                                       const Placements& placements, StagedUnpack& staged,
                                       const SaveSnapshot& seen);

// The pass: journal, flush, every step in turn, each looked at before and after; at a stop,
// every step undone in reverse; then the folders flushed and the journal removed.
Result<void> run_pass(const SaveRoot& root, StagedUnpack& staged, const SaveSnapshot& seen,
                      const UnpackOptions& options);

}  // namespace vorn
