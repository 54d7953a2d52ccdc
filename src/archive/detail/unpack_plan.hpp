#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/save_snapshot.hpp"
#include "error/app_error.hpp"
#include "platform/chunk_board.hpp"
#include "platform/staged_file.hpp"

namespace vorn {

// What unpacking an archive makes of it, between reading the members and changing the save.

// A member as read from the archive, checked, its path cleaned.
struct ArchiveMember {
    std::string key;  // the cleaned path, as the mirror step compares it
    bool directory;
    std::span<const std::uint8_t> data;
};

// A member's path as unpacking compares it: ".." becomes "_" (left to right, without
// overlap), then leading "/" go.
std::string clean_member_path(std::string_view path);

// The error of an archive that needs one place both as a file and as a directory.
AppError type_clash(const ArchiveMember& member);

// The member's place below the destination as a list of names, "" and "." left out.
std::vector<std::string_view> names_of(std::string_view cleaned);

// A place reached through a link is written only where the disk already has the right kind
// of entry: replacing what a link leads to could undo another member.
enum class Reach : std::uint8_t { Direct, ThroughLink };

struct Placement {
    const ArchiveMember* member;
    std::string target;  // below the destination, no link in it
    Reach reach;
    bool was_absent;  // nothing was at the target when it was checked
};

// Where every member goes below `destination` (a canonical path), checked before anything is
// written: none may lie outside it, a place reached through a link must already hold an entry
// of the member's kind, and no place may be reached under two member paths or be both a file
// and a directory. A file member repeated under one path is placed once, with its later data.
Result<std::vector<Placement>> place_members(const std::vector<ArchiveMember>& members,
                                             const std::filesystem::path& destination);

// A file member written beside the save, waiting to be renamed over its target.
struct StagedMember {
    const Placement* placement;
    std::optional<StagedFile> file;  // none: the target already holds the member's bytes
    bool replaces_directory = false;
};

// Everything an unpack prepares before it changes anything that was in the save: each file
// under a temporary name in the directory it goes to (or, when an entry of the other kind is
// in the way, in the nearest directory that exists), and the directories made for them.
// Going before keep_directories, it removes the files and the directories again.
class StagedUnpack {
public:
    StagedUnpack() = default;
    StagedUnpack(const StagedUnpack&) = delete;
    StagedUnpack& operator=(const StagedUnpack&) = delete;
    ~StagedUnpack();

    // The directories made now belong to the save.
    void keep_directories() { made.clear(); }

    std::vector<StagedMember> files;
    std::vector<std::string> made;  // in the order they were made
    // Entries of the other kind in the members' way, and the directories to make once they are
    // gone; all of them full paths, in the order they were met.
    std::vector<std::string> removals;
    std::vector<std::string> later_directories;
};

// Where each chunk of `files` starts, then the end: enough work per chunk that handing chunks
// out to threads costs nothing beside it.
std::vector<std::size_t> chunk_starts(const std::vector<StagedMember>& files);

// Runs `step` (answering Result<void>) on every file from the chunk starts, the chunks on
// several threads; stops handing out chunks at the first failure, and answers the error of
// the first chunk that failed.
template <class Step>
Result<void> each_file_at_once(std::vector<StagedMember>& files, const Step& step) {
    const std::vector<std::size_t> starts = chunk_starts(files);
    ChunkBoard board(starts.size() - 1);
    std::vector<std::optional<AppError>> errors(board.size());
    auto work = [&](std::size_t chunk) {
        for (std::size_t i = starts[chunk]; i < starts[chunk + 1]; ++i) {
            auto done = step(i, files[i]);
            if (!done) {
                errors[chunk] = std::move(done.error());
                return false;
            }
        }
        return true;
    };
    work_all_chunks(board, work);
    for (auto& error : errors) {
        if (error) return fail(std::move(*error));
    }
    return {};
}

// Makes the directories that can be made without removing anything and writes the files of
// `placements` beside their targets, several at once. Nothing in the save is replaced or
// deleted here.
Result<void> stage_members(const std::vector<Placement>& placements,
                           const std::filesystem::path& destination, StagedUnpack& staged);

// Makes sure that the save below `destination` is still as `seen` saw it (apart from what
// `staged` added), that what goes from it can be removed, and lists the files that the mirror
// step deletes: the plain files that no member holds, by their paths below `destination`.
Result<std::vector<std::string>> files_to_delete(const std::filesystem::path& destination,
                                                 const std::vector<ArchiveMember>& members,
                                                 const StagedUnpack& staged,
                                                 const SaveSnapshot& seen);

// Changes the save, each entry looked at again just before: removes the entries of the other
// kind, makes the directories they were in the way of, renames every staged file over its
// target, then deletes `deletions`. Stops at an entry changed since `seen` saw it, which stays.
Result<void> commit_unpack(StagedUnpack& staged, const std::vector<std::string>& deletions,
                           const std::filesystem::path& destination, const SaveSnapshot& seen);

}  // namespace vorn
