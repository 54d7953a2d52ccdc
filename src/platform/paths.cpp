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
    return stays_inside(route) && route != ".";
}

std::string joined_path(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    if (name.empty()) return std::string(parent);
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    path.append(parent).append(1, '/').append(name);
    return path;
}

std::string_view parent_of_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace vorn
