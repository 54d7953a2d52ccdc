#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "archive/detail/archive_reading.hpp"
#include "error/app_error.hpp"
#include "platform/text_arena.hpp"

namespace vorn {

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

}  // namespace vorn
