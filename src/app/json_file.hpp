#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_error.hpp"
#include "platform/file_io.hpp"

namespace vorn {

// Replaces a small JSON file in one step: creates the parent directory, writes the encoded
// bytes to "<name>.json.tmp" beside the target and renames that over it, so a reader sees
// the old file or the new one and never a part of either. `file_label` names the file in the
// "{} path has no parent" error; `encode` runs after the directory exists and reports its
// own error. A failed write or rename leaves the old file as it was.
Result<void> replace_json_file(const std::filesystem::path& target, std::string_view file_label,
                               const std::function<Result<std::string>()>& encode,
                               FileAccess access);

// "<name>.json.tmp" beside "<name>.json".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

}  // namespace vorn
