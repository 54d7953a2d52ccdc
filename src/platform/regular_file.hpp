#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

// A regular file opened for reading. Opening never waits, and anything but a regular file is
// refused, so a FIFO, a device or a link to one in a file's place is an error that names the
// path rather than a wait for a writer or a read without end.
class RegularFile {
public:
    // None when nothing is at `path`. A link is followed. Io "{path}: not a regular file" for
    // anything else that is there; other failures are the system's Io error.
    static Result<std::optional<RegularFile>> open(const std::filesystem::path& path);

    // The size when it was opened.
    std::uint64_t size() const { return size_; }
    // The whole content, read to its end however its size has changed meanwhile; more than
    // `max_bytes` is Io "{path}: larger than {max_bytes} bytes".
    Result<std::string> read_all(std::size_t max_bytes);
    // The first `limit` bytes, or the whole content when it ends sooner.
    Result<std::string> read_up_to(std::size_t limit);

private:
    RegularFile(UniqueFd fd, std::filesystem::path path, std::uint64_t size)
        : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

    UniqueFd fd_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

// The whole of the regular file at `path`, at most `max_bytes`; none when nothing is there.
// Refusals as RegularFile's.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes);

}  // namespace vorn
