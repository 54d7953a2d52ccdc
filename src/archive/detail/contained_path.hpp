#pragma once

#include <filesystem>
#include <optional>

#include "error/app_error.hpp"

namespace vorn {

// Where `relative` lands below `real_root` (a canonical path) once every symbolic link that
// exists on the way, the last component's included, is followed as the system would; none
// when that place is not `real_root` or below it. The answer holds no link, so opening it
// with links refused reaches the same place.
Result<std::optional<std::filesystem::path>> resolve_below(const std::filesystem::path& real_root,
                                                           const std::filesystem::path& relative);

}  // namespace vorn
