/*
 * Wraps openat, fstat, read and write so that a failure comes back as an Io error made from errno,
 * and an opened descriptor is owned from the start.
 */
#include "platform/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace vorn {

Result<UniqueFd> open_for_reading(const std::filesystem::path& path, LastLink last_link,
                                  int directory_fd) {
    // O_NOFOLLOW refuses a link at the last name alone; links earlier in the path are still
    // followed.
    const int no_follow = last_link == LastLink::Refused ? O_NOFOLLOW : 0;
    UniqueFd fd(::openat(directory_fd, path.c_str(),
                         O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow));
    if (fd.get() < 0) return fail(AppError::io_errno(errno));
    return fd;
}

Result<struct stat> status_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(AppError::io_errno(errno));
    return status;
}

Result<std::size_t> read_some(int fd, std::span<std::byte> into) {
    for (;;) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(AppError::io_errno(errno));
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io_errno(errno));
        }
        // A write may take only part: with 4 of 10 bytes taken, the next round sends the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vorn
