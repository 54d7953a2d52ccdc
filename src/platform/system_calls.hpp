#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn::sys {

// The system's file calls, each wrapped once: the answer, or an Io error that names the call and
// the file and keeps the system's text and code ("rename /a/b to /a/c: Permission denied (os
// error 13)", os_code() 13), so that the code above reads as logic and never touches errno. A
// path relative to a directory descriptor, and a descriptor alone, are named by their full path.

// A path as the system takes it: text that ends in a NUL.
class PathText {
public:
    // Implicit, so that every kind of path the program holds is passed as it is.
    PathText(const char* text) : text_(text) {}
    PathText(const std::string& text) : text_(text.c_str()) {}
    PathText(const std::filesystem::path& path) : text_(path.c_str()) {}
    const char* c_str() const { return text_; }

private:
    const char* text_;
};

// How every file the program reads is opened: never waiting, since a FIFO in a file's place
// would otherwise hold the caller until some writer appears, and never as a terminal. What was
// opened may be any kind of file; the caller looks at it and decides.
inline constexpr int kForReading = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// A directory opened to list it, flush it, or start paths from it.
inline constexpr int kDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// open(2); a relative `path` starts at `directory_fd`.
Result<UniqueFd> open(int directory_fd, PathText path, int flags, mode_t mode = 0);
inline Result<UniqueFd> open(PathText path, int flags, mode_t mode = 0) {
    return open(AT_FDCWD, path, flags, mode);
}

// fstat(2).
Result<struct stat> fstat(int fd);
// stat(2): links followed.
Result<struct stat> stat(int directory_fd, PathText path);
inline Result<struct stat> stat(PathText path) {
    return stat(AT_FDCWD, path);
}
// lstat(2): a link itself.
Result<struct stat> lstat(int directory_fd, PathText path);
inline Result<struct stat> lstat(PathText path) {
    return lstat(AT_FDCWD, path);
}
// lstat(2), none when nothing is there: nothing by that name, or a file on the way.
Result<std::optional<struct stat>> lstat_if_any(int directory_fd, PathText path);
inline Result<std::optional<struct stat>> lstat_if_any(PathText path) {
    return lstat_if_any(AT_FDCWD, path);
}

// mkdir(2).
Result<void> mkdir(int directory_fd, PathText path, mode_t mode);
inline Result<void> mkdir(PathText path, mode_t mode) {
    return mkdir(AT_FDCWD, path, mode);
}
// unlink(2).
Result<void> unlink(int directory_fd, PathText path);
inline Result<void> unlink(PathText path) {
    return unlink(AT_FDCWD, path);
}
// rmdir(2).
Result<void> rmdir(int directory_fd, PathText path);

// rename(2): `from` moves to `to`, replacing what is there.
Result<void> rename(int directory_fd, PathText from, PathText to);
inline Result<void> rename(PathText from, PathText to) {
    return rename(AT_FDCWD, from, to);
}
// renameat2(2) with RENAME_EXCHANGE: the entries at `a` and `b` swap places in one step.
Result<void> rename_exchange(int directory_fd, PathText a, PathText b);
// renameat2(2) with RENAME_NOREPLACE: `from` moves to `to` only while nothing is there, in one
// step; EEXIST when something is.
Result<void> rename_no_replace(int directory_fd, PathText from, PathText to);
// Whether the error says that the kernel or the file system lacks the rename asked for, so that
// a slower route has to be taken.
bool is_unsupported(const AppError& error);

// Each missing folder on the way to `path` made, and `path` itself, as mkdir -p does.
Result<void> create_directories(const std::filesystem::path& path);
// realpath(3): the path with every link, "." and ".." resolved; each name on the way must exist.
Result<std::string> realpath(PathText path);

// link(2), a link named `from` followed (as /proc/self/fd/N must be).
Result<void> link(PathText from, PathText to);
// readlink(2): the text of the link at `path`.
Result<std::string> readlink(PathText path);

// read(2); 0 at the end of the file.
Result<std::size_t> read(int fd, std::span<std::byte> into);
// readv(2); 0 at the end of the file.
Result<std::size_t> readv(int fd, std::span<const iovec> parts);
// write(2) until every byte is written.
Result<void> write_all(int fd, std::string_view bytes);
// pwrite(2) at `offset` until every byte is written.
Result<void> pwrite_all(int fd, std::string_view bytes, off_t offset);
// fchmod(2).
Result<void> fchmod(int fd, mode_t mode);
// close(2), whose error can be the first report of a full disk. The descriptor names nothing
// once closed: `path` (relative to `directory_fd`) says what it was.
Result<void> close(UniqueFd& fd, int directory_fd, PathText path);
inline Result<void> close(UniqueFd& fd, PathText path) {
    return close(fd, AT_FDCWD, path);
}
// flock(2).
Result<void> flock(int fd, int operation);

// fsync(2): the file's data and its entry's metadata are on disk.
Result<void> fsync(int fd);
// fdatasync(2): the file's data is on disk.
Result<void> fdatasync(int fd);
// syncfs(2): everything written to the file system that holds `fd` is on disk, other programs'
// writes too.
Result<void> syncfs(int fd);
// sync_file_range(2) over the whole file, SYNC_FILE_RANGE_WRITE: its data starts on its way to
// the disk, without waiting for it.
Result<void> sync_file_range(int fd);
// The directory's entries (made, renamed or removed in it) are on disk: fsync(2) of the
// directory, opened for it ("" or "." for `directory_fd` itself).
Result<void> fsync_directory(int directory_fd, PathText path);

// Removes the entry at `path` and, for a directory, all in it, following no link, as rm -rf
// does; whatever cannot be removed stays. A walk of its own, holding two descriptors whatever
// the depth: the standard library's recursive one ends the process when memory runs out on its
// way, and holds one per level.
void remove_tree(int directory_fd, PathText path);
inline void remove_tree(PathText path) {
    remove_tree(AT_FDCWD, path);
}

// The same on this thread's stack alone, for when memory has run out: nothing is allocated, and
// each level of the tree takes a small fixed part of the stack.
void remove_tree_without_allocating(int directory_fd, const char* path) noexcept;

// The entries of one directory, one at a time, "." and ".." left out: opendir(3), readdir(3).
class DirectoryListing {
public:
    // `flags` is added to kDirectory (O_NOFOLLOW: a link is refused).
    static Result<DirectoryListing> open(int directory_fd, PathText path, int flags = 0);
    static Result<DirectoryListing> open(PathText path, int flags = 0) {
        return open(AT_FDCWD, path, flags);
    }

    // The next entry, valid until the next call; none after the last.
    Result<const dirent*> next();
    // The directory's descriptor, for calls relative to it.
    int fd() const;
    // Whether a listed entry is a directory: by its listed type, else by its own (a link is
    // not followed); one whose type cannot be read is not.
    bool is_directory(const dirent& entry) const;

private:
    struct CloseDirectory {
        void operator()(DIR* dir) const;
    };
    explicit DirectoryListing(DIR* dir) : dir_(dir) {}
    std::unique_ptr<DIR, CloseDirectory> dir_;
};

}  // namespace vorn::sys
