/*
 * Answers file-system questions without throwing for disk errors: failures come back as false or
 * none. The functions that open or look up a path first pass it through names_a_file, while the
 * component functions work on the path's text and never touch the disk.
 */
#include "saves/save_folder.hpp"

#include <utility>
#include <vector>

#include "platform/regular_file.hpp"

namespace vorn {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The views point into `text`, which must outlive the result. "/a//b/" gives "a" and "b".
std::vector<std::string_view> components_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '/') {
            ++i;
            continue;
        }
        std::size_t end = text.find('/', i);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

}  // namespace

bool names_a_file(const std::filesystem::path& path) {
    return path.native().find('\0') == std::string::npos;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // The NUL test comes first so that && stops before the system is asked about a shortened path.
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
    // symlink_status looks at the link itself, so a link to a directory is refused here.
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

bool ends_with_components(const std::filesystem::path& path,
                          std::initializer_list<std::string_view> names) {
    const std::vector<std::string_view> components = components_of(path.native());
    if (components.size() < names.size()) return false;
    // The length check above keeps this iterator from starting before the first component.
    auto it = components.end() - static_cast<std::ptrdiff_t>(names.size());
    for (std::string_view name : names) {
        if (*it++ != name) return false;
    }
    return true;
}

// Each level drops trailing slashes, then the last component. "/a/b//c/" with 2 levels becomes
// "/a/b//", then "/a/", and the final trim gives "/a". With 0 levels only trailing slashes go.
std::optional<std::filesystem::path> path_ancestor(const std::filesystem::path& path,
                                                   std::size_t levels) {
    std::string_view text = path.native();
    // Noted before trimming, since "/a" minus one level ends as empty text and only this flag
    // tells the root from the current directory.
    const bool absolute = !text.empty() && text.front() == '/';
    for (std::size_t level = 0; level < levels; ++level) {
        while (!text.empty() && text.back() == '/')
            text.remove_suffix(1);
        if (text.empty()) return std::nullopt;
        const std::size_t slash = text.rfind('/');
        text = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
    }
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    if (text.empty()) return absolute ? std::filesystem::path("/") : std::filesystem::path();
    return std::filesystem::path(std::string(text));
}

}  // namespace vorn
