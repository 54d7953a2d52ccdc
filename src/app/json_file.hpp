#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/staged_file.hpp"

namespace vorn {

// Replaces a small JSON file in one step: creates the parent directory, then writes the
// encoded bytes through a temporary file of this write's own beside the target
// (replace_file), so a reader, a crash or a second writer at the same time never meets a part
// of either file. `file_label` names the file in the "{} path has no
// parent" error; `encode` runs after the directory exists and reports its own error. A failed
// write or rename leaves the old file as it was and no temporary file behind.
Result<void> replace_json_file(const std::filesystem::path& target, std::string_view file_label,
                               const std::function<Result<std::string>()>& encode,
                               FileAccess access);

}  // namespace vorn
