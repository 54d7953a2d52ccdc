#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace vorn {

enum class FileAccess : std::uint8_t {
    Ordinary,   // 0666 less the umask
    OwnerOnly,  // 0600: credentials and keys
};

// The whole file; none when it does not exist. Any other failure (a directory, no access)
// is an Io error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// write(2) until every byte is written, retried when interrupted.
Result<void> write_all(int fd, std::string_view bytes);

// Replaces `target` with `bytes` so that a crash at any moment leaves the old file or the new
// one, never a part of either. The bytes go to a new file of this call's own beside the
// target, "<stem>.<random>.<extension>.tmp", which is flushed to disk and renamed over the
// target; the directory is flushed after it. Two calls at once never share a temporary file.
// On failure the target is as it was and the temporary file is gone.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access);

}  // namespace vorn
