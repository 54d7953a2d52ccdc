#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn {

// Where one path lies beside another, judged on their text as written: nothing on disk is
// consulted, "." and ".." are taken as names, and a relative path lies below no absolute one.
// Callers that need the place a path reaches fold or resolve it first.

// Whether `path` names `root` itself or a place below it.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `path` names a place below `root`; `root` itself is not below itself.
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& root);

// `name` below `parent` as plain text, "/" between them when both hold something.
std::string joined_path(std::string_view parent, std::string_view name);

// The text before the last "/", which joined_path would put back; "" when there is none.
std::string_view parent_of_path(std::string_view path);

}  // namespace vorn
