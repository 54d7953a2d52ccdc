#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Where one path lies beside another, judged on their text as written: nothing on disk is
// consulted, "." and ".." are taken as names, and a relative path lies below no absolute one.
// Callers that need the place a path reaches fold or resolve it first.

// Whether `path` names `root` itself or a place below it.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `path` names a place below `root`; `root` itself is not below itself.
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& root);

// Path text joined and split, the one place that does either: plain text rather than a
// std::filesystem::path, which keeps each of its names apart and costs dearly for the paths of a
// save's thousands of files.

// `name` below `parent`, one "/" between them when both hold something.
std::string joined_path(std::string_view parent, std::string_view name);
// `names` joined as joined_path joins two.
std::string joined_path(std::span<const std::string_view> names);

// The text before the last "/", which joined_path would put back; "" when there is none.
std::string_view parent_of_path(std::string_view path);
// The text after the last "/": the whole path when there is none.
std::string_view last_name_of_path(std::string_view path);

// The names of the path in order: the texts between its "/", none empty (a leading, repeated or
// trailing "/" gives no name). "." and ".." are names like any other.
std::vector<std::string_view> names_of_path(std::string_view path);

// Whether `holds` answers true for one of the folders on the way to `path`, each the text before
// one of its "/" ("a", then "a/b" for "a/b/c"), asked from the top down until one does.
template <class Holds>
bool any_folder_above(std::string_view path, Holds&& holds) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        if (holds(path.substr(0, slash))) return true;
    }
    return false;
}

}  // namespace vorn
