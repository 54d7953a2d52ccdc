#pragma once

// What both save scanners need from the file system: reading small files, the hex-name test
// on listed entries, and the components at the end of a path.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// False when the path holds a NUL: the system sees it only up to there, which names another
// place.
bool names_a_file(const std::filesystem::path& path);
// Whether the path's metadata can be read, links followed: a file exists as a directory does.
bool path_exists(const std::filesystem::path& path);
// A directory, links followed.
bool directory_exists(const std::filesystem::path& path);

// The file's bytes, at most `limit` of them; none when it cannot be opened or read, or is
// not a regular file (links followed).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path,
                                           std::size_t limit = static_cast<std::size_t>(-1));

// A directory by its listed type (a link to one does not count) whose name is exactly
// `digits` ASCII hexadecimal digits of either case.
bool is_hex_named_directory(const std::filesystem::directory_entry& entry, std::size_t digits);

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
