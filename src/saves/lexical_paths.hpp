#pragma once

// What the scanners and the commands read from a path's text alone: nothing on disk is
// consulted.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace vorn {

// False when the path holds a NUL: the system sees it only up to there, which names another
// place.
bool names_a_file(const std::filesystem::path& path);

// True when `subtree` names a place strictly below `folder`, judged on the paths' text after
// "." and ".." are folded away.
bool lies_below_folder(const std::filesystem::path& folder, const std::filesystem::path& subtree);

// True when the path's last components are `names`, in order. "/" separates components;
// repeated and trailing separators form none; names compare byte for byte.
bool ends_with_components(const std::filesystem::path& path,
                          std::initializer_list<std::string_view> names);

// The path with its last `levels` components taken off, as written; the root when nothing
// is left of an absolute path, the empty (current) directory for a relative one. None when
// the path has fewer components.
std::optional<std::filesystem::path> path_ancestor(const std::filesystem::path& path,
                                                   std::size_t levels);

}  // namespace vorn
