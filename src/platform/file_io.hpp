#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vorn {

// The whole file; none when it does not exist. Any other failure (a directory, no access)
// is an Io error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// write(2) until every byte is written, retried when interrupted.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace vorn
