#pragma once

#include <filesystem>

namespace vorn {

// True when `subtree` names a place strictly below `folder`, judged on the paths' text after
// "." and ".." are folded away; nothing on disk is consulted.
bool lies_below_folder(const std::filesystem::path& folder, const std::filesystem::path& subtree);

}  // namespace vorn
