#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_error.hpp"

namespace vorn {

enum class FileAccess : std::uint8_t {
    Ordinary,   // 0666 less the umask
    OwnerOnly,  // 0600: credentials and keys
};

// The whole file; none when it does not exist. Any other failure (a directory, no access)
// is an Io error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Creates or truncates the file and writes all of `bytes`. An OwnerOnly file is made 0600
// even when it existed before with a wider mode.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                        FileAccess access);

// rename(2): replaces `to` in one step.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorn
