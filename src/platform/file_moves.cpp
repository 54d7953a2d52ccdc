/*
 * Hands the result of each rename and sync call to one helper, which turns a nonzero result into
 * an Io error from errno. Both names of a rename start at the same directory descriptor.
 */
#include "platform/file_moves.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace vorn {
namespace {

Result<void> answer(int result) {
    if (result != 0) return fail(AppError::io_errno(errno));
    return {};
}

}  // namespace

bool is_unsupported(const AppError& error) {
    // A file system without the rename flag answers EINVAL, a kernel without the call ENOSYS.
    const int code = error.os_code();
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

Result<void> rename_exchange(int directory_fd, const std::string& a, const std::string& b) {
    return answer(::renameat2(directory_fd, a.c_str(), directory_fd, b.c_str(), RENAME_EXCHANGE));
}

Result<void> rename_no_replace(int directory_fd, const std::string& from, const std::string& to) {
    return answer(
        ::renameat2(directory_fd, from.c_str(), directory_fd, to.c_str(), RENAME_NOREPLACE));
}

Result<void> rename_over(int directory_fd, const std::string& from, const std::string& to) {
    return answer(::renameat(directory_fd, from.c_str(), directory_fd, to.c_str()));
}

Result<void> flush_folder(int directory_fd, const std::string& folder) {
    // openat fails with ENOENT on an empty path, so an empty name stands for directory_fd itself.
    const char* path = folder.empty() ? "." : folder.c_str();
    UniqueFd fd(::openat(directory_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(AppError::io_errno(errno));
    return answer(::fsync(fd.get()));
}

Result<void> flush_file_data(int fd) {
    // Skips metadata not needed to read the data back, such as timestamps.
    return answer(::fdatasync(fd));
}

Result<void> flush_file_system(int fd) {
    return answer(::syncfs(fd));
}

}  // namespace vorn
