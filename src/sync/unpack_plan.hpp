#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error/app_error.hpp"

namespace vorn {

// What unpacking an archive makes of it, between reading the members and writing them.

struct Member {
    std::string key;  // the cleaned path, as the mirror step compares it
    bool directory;
    std::span<const std::uint8_t> data;
};

// The member's place below the destination as a list of names, "" and "." left out.
std::vector<std::string_view> names_of(std::string_view cleaned);

// A place reached through a link is written only where the disk already has the right kind
// of entry: replacing what a link leads to could undo another member.
enum class Reach : std::uint8_t { Direct, ThroughLink };

struct Placement {
    const Member* member;
    std::string target;  // below the destination, no link in it
    Reach reach;
    bool was_absent;  // nothing was at the target when it was checked
};

// Where every member goes below `destination` (a canonical path), checked before anything is
// written: none may lie outside it, and a place reached through a link must already hold an
// entry of the member's kind.
Result<std::vector<Placement>> place_members(const std::vector<Member>& members,
                                             const std::filesystem::path& destination);

struct KeptFiles {
    std::unordered_set<std::string_view> keys;  // the members' own keys
    // Files this unpack wrote under a key the mirror step would not find them by, so that a
    // member path in an unusual form or written through a link never gets its own file deleted.
    std::mutex written_mutex;
    std::set<std::pair<dev_t, ino_t>> written;  // guarded by written_mutex
};

// Makes the directories and writes the files of `placements`, each file whole beside its
// target and renamed over it; files in places of their own are written by several threads.
// Nothing is deleted here.
Result<void> write_members(const std::vector<Placement>& placements,
                           const std::filesystem::path& destination, KeptFiles& kept);

}  // namespace vorn
