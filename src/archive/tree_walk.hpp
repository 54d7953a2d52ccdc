#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// A file or folder under the program's own temporary name (a staged file, a folder a pull was
// making, an entry a pull moved aside): never part of a save, and left for the next sync of the
// save to remove.
bool is_staged_leftover(const WalkedItem& item);

// Every item below `root`, in no particular order. A root that is a link is followed; links
// below it are reported, not entered, and so are folders under the program's temporary name.
// The root itself is not reported.
Result<std::vector<WalkedItem>> walk_below(const std::filesystem::path& root);

// The same items handed to `visit` one by one, without holding them all; its failure ends the
// walk with that failure.
Result<void> visit_below(const std::filesystem::path& root,
                         const std::function<Result<void>(WalkedItem&)>& visit);

}  // namespace vorn
