#include "saves/disk_lookups.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/regular_file.hpp"
#include "platform/system_calls.hpp"
#include "saves/lexical_paths.hpp"

namespace vorn {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return names_a_file(path) && std::filesystem::exists(path, ec) && !ec;
}

bool directory_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return names_a_file(path) && std::filesystem::is_directory(path, ec);
}

// Only a regular file has an end: a pipe in a save folder would block the scan and a device
// such as /dev/zero would fill memory.
std::optional<RegularFile> open_regular(const std::filesystem::path& path) {
    if (!names_a_file(path)) return std::nullopt;
    auto file = RegularFile::open(path);
    if (!file || !*file) return std::nullopt;
    return std::move(**file);
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
    std::optional<RegularFile> file = open_regular(path);
    if (!file) return std::nullopt;
    auto bytes = file->read_up_to(limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
    std::optional<RegularFile> file = open_regular(path);
    if (!file) return std::nullopt;
    auto bytes = file->read_all(max_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The standard library's recursive walk ends the process when it runs out of memory on its way,
// since it may not throw there; this one lets the failure reach the command.
std::optional<std::uint64_t> regular_file_bytes_below(const std::filesystem::path& dir) {
    std::uint64_t total = 0;
    // Directories wait as paths, not open handles: a deep tree must not run out of them.
    std::vector<std::filesystem::path> pending{dir};
    for (bool is_root = true; !pending.empty(); is_root = false) {
        const std::filesystem::path directory = std::move(pending.back());
        pending.pop_back();
        auto listing = sys::DirectoryListing::open(directory, is_root ? 0 : O_NOFOLLOW);
        if (!listing) return std::nullopt;
        for (;;) {
            auto entry = listing->next();
            if (!entry) return std::nullopt;
            if (*entry == nullptr) break;
            const std::string_view name((*entry)->d_name);
            if ((*entry)->d_type == DT_DIR) {
                pending.push_back(directory / name);
                continue;
            }
            if ((*entry)->d_type != DT_REG && (*entry)->d_type != DT_UNKNOWN) continue;
            auto info = sys::lstat(listing->fd(), (*entry)->d_name);
            if (!info) return std::nullopt;
            if (S_ISDIR(info->st_mode)) pending.push_back(directory / name);
            if (S_ISREG(info->st_mode)) total += static_cast<std::uint64_t>(info->st_size);
        }
    }
    return total;
}

std::optional<std::vector<std::string>> hex_named_directories(const std::filesystem::path& dir,
                                                              std::size_t digits) {
    auto listing = sys::DirectoryListing::open(dir);
    if (!listing) return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        auto entry = listing->next();
        if (!entry || *entry == nullptr) break;
        // Lower-casing first would change nothing: no character outside ASCII lower-cases to a
        // hex digit, so testing the stored bytes gives the same answer.
        const std::string_view name((*entry)->d_name);
        if (name.size() != digits || !std::ranges::all_of(name, is_hex_digit)) continue;
        if (!listing->is_directory(**entry)) continue;
        names.emplace_back(name);
    }
    return names;
}

}  // namespace vorn
