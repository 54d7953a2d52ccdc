#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/app_error.hpp"

namespace vorn {

enum class WalkedKind : std::uint8_t { Directory, RegularFile, Other };

struct WalkedItem {
    std::filesystem::path relative;  // below the root, never empty
    std::filesystem::path full;
    WalkedKind kind;  // as the item itself is: a link is Other, whatever it points to
};

// Every item below `root`, in no particular order. A root that is a link is followed; links
// below it are reported, not entered. The root itself is not reported.
Result<std::vector<WalkedItem>> walk_below(const std::filesystem::path& root);

}  // namespace vorn
