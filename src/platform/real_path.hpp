#pragma once

#include <filesystem>
#include <string>

namespace vorn {

// The one way the program names a save by where it really is: links, "." and ".." resolved as
// far as the path exists, the rest as written, without a trailing separator, so that a save
// reached two ways, or not there yet, is still known by one name.
std::string real_path_of(const std::filesystem::path& path);

}  // namespace vorn
