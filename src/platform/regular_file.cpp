#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorn {
namespace {

AppError not_regular(const std::filesystem::path& path) {
    return AppError::io_message(path.string() + ": not a regular file");
}

}  // namespace

Result<std::optional<RegularFile>> RegularFile::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return std::optional<RegularFile>();
        // A socket cannot be opened at all; say what it is rather than the system's riddle.
        if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            return fail(not_regular(path));
        }
        return fail(AppError::io_errno(error));
    }
    if (::fstat(fd.get(), &status) != 0) return fail(AppError::io_errno(errno));
    if (!S_ISREG(status.st_mode)) return fail(not_regular(path));
    return std::optional<RegularFile>(
        RegularFile(std::move(fd), path, static_cast<std::uint64_t>(status.st_size)));
}

Result<std::string> RegularFile::read_all(std::size_t max_bytes) {
    std::string content;
    content.resize(max_bytes < size_ ? max_bytes + 1 : static_cast<std::size_t>(size_) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            if (filled > max_bytes) break;
            content.resize(std::min(max_bytes + 1, filled * 2 + 1));
        }
        const ssize_t n = ::read(fd_.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io_errno(errno));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > max_bytes) {
        return fail(AppError::io_message(path_.string() + ": larger than " +
                                         std::to_string(max_bytes) + " bytes"));
    }
    content.resize(filled);
    return content;
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
    auto file = RegularFile::open(path);
    if (!file) return fail(file.error());
    if (!*file) return std::optional<std::string>();
    auto content = (*file)->read_all(max_bytes);
    if (!content) return fail(content.error());
    return std::optional<std::string>(std::move(*content));
}

}  // namespace vorn
