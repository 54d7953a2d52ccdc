#pragma once

// What the scanners and the title commands look up on disk: whether a place exists, reading
// small files, and the hex-name test on listed entries.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn {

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

}  // namespace vorn
