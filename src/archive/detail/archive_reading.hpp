#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/text_arena.hpp"

namespace vorn {

// An archive read for unpacking: every member checked before anything is written.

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

// The names of the member's place below the destination, from its cleaned path: a "." leads
// nowhere and is left out.
std::vector<std::string_view> place_names(std::string_view cleaned);

// Every member, its header, data and path checked, before anything is written. Each refusal
// names the member, or says what the archive as a whole is not.
Result<ArchiveMembers> read_members(std::span<const std::uint8_t> archive);

// The error of an archive that needs one place both as a file and as a directory.
AppError type_clash(const ArchiveMember& member);

}  // namespace vorn
