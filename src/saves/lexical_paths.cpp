#include "saves/lexical_paths.hpp"

#include <string>
#include <vector>

#include "platform/paths.hpp"

namespace vorn {
namespace {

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

bool lies_below_folder(const std::filesystem::path& folder, const std::filesystem::path& subtree) {
    // Otherwise the text judged here would not be the place that gets packed, unpacked and
    // pruned.
    if (!names_a_file(folder) || !names_a_file(subtree)) return false;
    return strictly_below(subtree.lexically_normal(), folder.lexically_normal());
}

bool ends_with_components(const std::filesystem::path& path,
                          std::initializer_list<std::string_view> names) {
    const std::vector<std::string_view> components = components_of(path.native());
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
