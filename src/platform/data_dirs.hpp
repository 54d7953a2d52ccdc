#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/app_error.hpp"

namespace vorn {

// The per-user data folder: $XDG_DATA_HOME when it is set and absolute, else
// $HOME/.local/share. None when neither names an absolute directory.
std::optional<std::filesystem::path> user_data_home();
// The same rule over given values, so it can be checked without touching the environment.
std::optional<std::filesystem::path> user_data_home_from(std::string_view xdg_data_home,
                                                         std::string_view home);

// The application's own data directory: the per-user data folder joined with the
// identifier. Internal "app_data_dir: unknown path" when no such folder can be named.
Result<std::filesystem::path> app_data_dir(std::string_view app_identifier);

}  // namespace vorn
