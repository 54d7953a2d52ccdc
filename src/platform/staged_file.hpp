#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

// A new file that is written in full and then renamed over its target, so that the target
// is at every moment either its old content or its new one, and another name of the old file
// (a hard link) keeps the old content. Where the file system allows, the file has no name
// until it is committed, so a process killed while writing leaves nothing behind; any other
// failure removes it.
class StagedFile {
public:
    // The file is made in `directory`, which must be the target's own.
    static Result<StagedFile> create(const std::filesystem::path& directory);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    Result<void> write(std::span<const std::uint8_t> bytes);
    Result<void> set_mode(mode_t permissions);
    // What fstat(2) says of the new file.
    Result<struct stat> status() const;
    // Replaces `target` (a file or a link, never followed) with this file.
    Result<void> commit(const std::filesystem::path& target);
    // The same for a target that did not exist a moment ago, in one step fewer while it still
    // does not.
    Result<void> commit_as_new(const std::filesystem::path& target);

private:
    StagedFile(UniqueFd fd, std::filesystem::path directory, std::filesystem::path named);
    Result<void> give_name();
    std::string self_path() const;

    UniqueFd fd_;
    std::filesystem::path directory_;
    std::filesystem::path named_;  // the temporary name, empty while it has none
};

}  // namespace vorn
