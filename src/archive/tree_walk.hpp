#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.hpp"

namespace vorn {

enum class WalkedKind : std::uint8_t { Directory, RegularFile, Other };

struct WalkedItem {
    // Below the root, never empty: the names on the way joined by "/". Plain text rather than
    // a path, since a path keeps each of its names apart, which costs dearly in a large tree.
    std::string relative;
    WalkedKind kind;  // as the item itself is: a link is Other, whatever it points to
};

// A file the program itself was writing when it was stopped (a staged file's temporary name):
// never part of a save, and left for the next sync of the save to remove.
bool is_staged_leftover(const WalkedItem& item);

// Every item below `root`, in no particular order. A root that is a link is followed; links
// below it are reported, not entered. The root itself is not reported.
Result<std::vector<WalkedItem>> walk_below(const std::filesystem::path& root);

}  // namespace vorn
