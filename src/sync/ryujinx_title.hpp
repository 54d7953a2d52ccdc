#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn {

// One game title found in a save folder, whichever emulator: the answer of `list_titles` and
// the `title` argument of the sync commands.
struct RyujinxTitle {
    std::string title_id;
    std::optional<std::string> human_name;
    std::filesystem::path subtree_path;
    std::uint64_t total_bytes = 0;

    friend bool operator==(const RyujinxTitle&, const RyujinxTitle&) = default;
};

}  // namespace vorn
