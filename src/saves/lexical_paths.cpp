/*
 * Answers questions about paths from their text alone, so links are not resolved and the places
 * need not exist. Some functions fold or split the path through shared helpers, while the ancestor
 * lookup shortens a view of the text and copies only the result.
 */
#include "saves/lexical_paths.hpp"

#include <string>
#include <vector>

#include "platform/paths.hpp"

namespace vorn {
namespace {

// The root "/" becomes empty too, so a caller that must tell it from an empty path has to look
// beforehand.
std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

}  // namespace

bool names_a_file(const std::filesystem::path& path) {
    return path.native().find('\0') == std::string::npos;
}

bool lies_below_folder(const std::filesystem::path& folder, const std::filesystem::path& subtree) {
    // Otherwise the text judged here would not be the place that gets packed, unpacked and
    // pruned.
    if (!names_a_file(folder) || !names_a_file(subtree)) return false;
    // Folding comes first so that /s/../t is compared as /t and does not pass for a place below
    // /s.
    return strictly_below(subtree.lexically_normal(), folder.lexically_normal());
}

bool ends_with_components(const std::filesystem::path& path,
                          std::initializer_list<std::string_view> names) {
    const std::vector<std::string_view> components = names_of_path(path.native());
    // Without this check the iterator below would start before the first component.
    if (components.size() < names.size()) return false;
    auto it = components.end() - static_cast<std::ptrdiff_t>(names.size());
    for (std::string_view name : names) {
        if (*it++ != name) return false;
    }
    return true;
}

std::optional<std::filesystem::path> path_ancestor(const std::filesystem::path& path,
                                                   std::size_t levels) {
    std::string_view text = path.native();
    const bool absolute = text.starts_with('/');
    for (std::size_t level = 0; level < levels; ++level) {
        text = without_trailing_slashes(text);
        // Nothing is left to take off: /a/b/ with 2 levels gives the root, with 3 it gives none.
        if (text.empty()) return std::nullopt;
        text = parent_of_path(text);
    }
    text = without_trailing_slashes(text);
    if (text.empty()) return absolute ? std::filesystem::path("/") : std::filesystem::path();
    return std::filesystem::path(std::string(text));
}

}  // namespace vorn
