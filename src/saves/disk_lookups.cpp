#include "saves/disk_lookups.hpp"

#include <system_error>
#include <utility>

#include "platform/regular_file.hpp"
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

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
    if (!names_a_file(path)) return std::nullopt;
    // Only a regular file has an end: a pipe in a save folder would block the scan and a
    // device such as /dev/zero would fill memory.
    auto file = RegularFile::open(path);
    if (!file || !*file) return std::nullopt;
    auto bytes = (*file)->read_up_to(limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool is_hex_named_directory(const std::filesystem::directory_entry& entry, std::size_t digits) {
    std::error_code ec;
    if (entry.symlink_status(ec).type() != std::filesystem::file_type::directory || ec) {
        return false;
    }
    // Lower-casing first would change nothing: no character outside ASCII lower-cases to a
    // hex digit, so testing the stored bytes gives the same answer.
    const std::string name = entry.path().filename().native();
    if (name.size() != digits) return false;
    for (char c : name) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

}  // namespace vorn
