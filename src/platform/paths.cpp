/*
 * Works on the text of paths alone. The two placement tests look at the route from root to path,
 * and the rest joins or splits text at "/". The splitting functions return views into the caller's
 * text, which must outlive them.
 */
#include "platform/paths.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Whether the names that lead from a root to a path (as lexically_relative gives them; none
// when no such names exist) stay at or below the root.
bool stays_inside(const fs::path& route) {
    return !route.empty() && *route.begin() != "..";
}

}  // namespace

bool at_or_below(const fs::path& path, const fs::path& root) {
    return stays_inside(path.lexically_relative(root));
}

bool strictly_below(const fs::path& path, const fs::path& root) {
    const fs::path route = path.lexically_relative(root);
    // For "/a/b" and root "/a" the route is "b"; for "/a" and itself it is ".", which stays_inside
    // lets through and this line refuses.
    return stays_inside(route) && route != ".";
}

std::string joined_path(std::string_view parent, std::string_view name) {
    const std::string_view parts[] = {parent, name};
    return joined_path(parts);
}

std::string joined_path(std::span<const std::string_view> names) {
    std::size_t size = 0;
    // Counts one "/" for each name, at least as many as the loop below adds, so the text is
    // allocated once.
    for (const std::string_view name : names)
        size += name.size() + 1;
    std::string path;
    path.reserve(size);
    for (const std::string_view name : names) {
        if (name.empty()) continue;
        if (!path.empty() && !path.ends_with('/')) path.push_back('/');
        path.append(name);
    }
    return path;
}

std::string_view parent_of_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view last_name_of_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string_view> names_of_path(std::string_view path) {
    std::vector<std::string_view> names;
    // For "/a//b" start takes the values 0, 1, 3, 4 and 6: the empty stretches at 0 and 3 give no
    // name, and 6 is past the end.
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}  // namespace vorn
