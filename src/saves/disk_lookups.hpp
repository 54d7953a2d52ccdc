#pragma once

// What the scanners and the title commands look up on disk: whether a place exists, reading
// small files, and the hex-name test on listed entries.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

// Whether the path's metadata can be read, links followed: a file exists as a directory does.
bool path_exists(const std::filesystem::path& path);
// A directory, links followed.
bool directory_exists(const std::filesystem::path& path);

// The file's first bytes, at most `limit` of them; none when it cannot be opened or read, or
// is not a regular file (links followed).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit);
// A title's metadata file (metadata.json, meta.xml) holds a few KiB: a larger one is taken for
// a broken one rather than read into memory whole.
inline constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;

// The whole file as read_file_bytes reads it; none as well when it holds more than `max_bytes`.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t max_bytes);

// The sizes of the regular files in and below `dir` added up; none when anything on the way
// cannot be listed or looked at. `dir` is followed when it is a link, links below it are
// neither followed nor counted.
std::optional<std::uint64_t> regular_file_bytes_below(const std::filesystem::path& dir);

// The names, in listing order, of the entries of `dir` that are directories by their listed
// type (a link to one does not count) and are named by exactly `digits` ASCII hexadecimal
// digits of either case; none when `dir` cannot be listed. An entry that cannot be read ends
// the listing with the names found before it.
std::optional<std::vector<std::string>> hex_named_directories(const std::filesystem::path& dir,
                                                              std::size_t digits);

}  // namespace vorn
