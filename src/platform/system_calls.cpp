/*
 * Wraps system calls so that a failure comes back as an error holding the call, the file and the
 * errno. Most wrappers pass the raw result to done or call failed themselves, which saves errno
 * and then works out a printable name, through /proc when only a descriptor is known. Paths are
 * looked up from a directory descriptor where one is given, and the tree removal builds on that to
 * work from directories it holds open. DirectoryListing owns an open directory and hands out its
 * entries; remove_tree walks with it, while a second removal does without the heap.
 */
#include "platform/system_calls.hpp"

#include <sys/syscall.h>

#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace vorn::sys {
namespace {

// What readlink(2) answers at `path`, read without the layer's own error: this is how an
// error names a descriptor's file.
std::optional<std::string> link_text(const char* path) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t got = ::readlink(path, text.data(), text.size());
        if (got < 0) return std::nullopt;
        // readlink cuts a long text short without saying so, so an answer that fills the buffer
        // may be incomplete. A text of 300 bytes first fills all 256, then is read whole into 512.
        if (static_cast<std::size_t>(got) < text.size()) {
            text.resize(static_cast<std::size_t>(got));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// None when the descriptor is not open or /proc is not there; the callers then fall back to the
// path as given or the descriptor's number.
std::optional<std::string> path_of_descriptor(int fd) {
    return link_text(("/proc/self/fd/" + std::to_string(fd)).c_str());
}

// The file as the error names it: a relative path joined to its directory's.
std::string shown(int directory_fd, const char* path) {
    const std::string_view text(path);
    // An absolute path makes the system ignore the directory descriptor, so it is shown as it
    // stands. "." is the directory itself and is shown without a trailing "/.".
    if (directory_fd != AT_FDCWD && !text.starts_with('/')) {
        if (auto directory = path_of_descriptor(directory_fd)) {
            return utf8::lossy(text == "." ? *directory : joined_path(*directory, text));
        }
    }
    return utf8::lossy(text);
}

std::string shown(int fd) {
    auto path = path_of_descriptor(fd);
    return path ? utf8::lossy(*path) : "descriptor " + std::to_string(fd);
}

// Each takes the call's errno before anything else can change it.
AppError failed(std::string_view call, int directory_fd, const char* path) {
    const int code = errno;
    return AppError::io_call(call, shown(directory_fd, path), code);
}

AppError failed(std::string_view call, int fd) {
    const int code = errno;
    return AppError::io_call(call, shown(fd), code);
}

// Puts both files in the error's one file field: "a" and "b" with the joint " to " read "a to b".
AppError failed(std::string_view call, int directory_fd, const char* from, std::string_view joint,
                const char* to) {
    const int code = errno;
    return AppError::io_call(
        call, shown(directory_fd, from) + std::string(joint) + shown(directory_fd, to), code);
}

// The result must come straight from the call, since failed still reads its errno. Any value but 0
// counts as failure, so this does not suit calls that return a count or a descriptor.
Result<void> done(int result, std::string_view call, int fd) {
    if (result != 0) return fail(failed(call, fd));
    return {};
}

Result<void> done(int result, std::string_view call, int directory_fd, const char* path) {
    if (result != 0) return fail(failed(call, directory_fd, path));
    return {};
}

Result<void> done(int result, std::string_view call, int directory_fd, const char* from,
                  const char* to, std::string_view joint = " to ") {
    if (result != 0) return fail(failed(call, directory_fd, from, joint, to));
    return {};
}

}  // namespace

// The mode matters only when the flags can create a file, as O_CREAT and O_TMPFILE do, and the
// umask is taken off it.
Result<UniqueFd> open(int directory_fd, PathText path, int flags, mode_t mode) {
    UniqueFd fd(::openat(directory_fd, path.c_str(), flags, mode));
    if (fd.get() < 0) return fail(failed("open", directory_fd, path.c_str()));
    return fd;
}

Result<struct stat> fstat(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(failed("fstat", fd));
    return status;
}

// Follows links, so a link whose target is missing fails with ENOENT here, while lstat describes
// the link itself.
Result<struct stat> stat(int directory_fd, PathText path) {
    struct stat status {};
    if (::fstatat(directory_fd, path.c_str(), &status, 0) != 0) {
        return fail(failed("stat", directory_fd, path.c_str()));
    }
    return status;
}

Result<struct stat> lstat(int directory_fd, PathText path) {
    struct stat status {};
    if (::fstatat(directory_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(failed("lstat", directory_fd, path.c_str()));
    }
    return status;
}

Result<std::optional<struct stat>> lstat_if_any(int directory_fd, PathText path) {
    struct stat status {};
    if (::fstatat(directory_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status;
    // ENOTDIR means that a name on the way is no directory, as for "a/b" where "a" is a file:
    // nothing can be at the path then either.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    return fail(failed("lstat", directory_fd, path.c_str()));
}

Result<void> mkdir(int directory_fd, PathText path, mode_t mode) {
    return done(::mkdirat(directory_fd, path.c_str(), mode), "mkdir", directory_fd, path.c_str());
}

Result<void> unlink(int directory_fd, PathText path) {
    return done(::unlinkat(directory_fd, path.c_str(), 0), "unlink", directory_fd, path.c_str());
}

Result<void> rmdir(int directory_fd, PathText path) {
    return done(::unlinkat(directory_fd, path.c_str(), AT_REMOVEDIR), "rmdir", directory_fd,
                path.c_str());
}

Result<void> rename(int directory_fd, PathText from, PathText to) {
    return done(::renameat(directory_fd, from.c_str(), directory_fd, to.c_str()), "rename",
                directory_fd, from.c_str(), to.c_str());
}

// Swaps the two names in one step, so both must exist, and neither is missing at any moment.
Result<void> rename_exchange(int directory_fd, PathText a, PathText b) {
    return done(::renameat2(directory_fd, a.c_str(), directory_fd, b.c_str(), RENAME_EXCHANGE),
                "rename (exchange)", directory_fd, a.c_str(), b.c_str(), " and ");
}

// Fails with EEXIST when `to` is there already; checking first and then renaming would leave a gap
// in which another process could create it.
Result<void> rename_no_replace(int directory_fd, PathText from, PathText to) {
    return done(::renameat2(directory_fd, from.c_str(), directory_fd, to.c_str(), RENAME_NOREPLACE),
                "rename (no replace)", directory_fd, from.c_str(), to.c_str());
}

// A file system that does not know a renameat2 flag answers EINVAL, and a kernel without the call
// ENOSYS. EINVAL also stands for bad arguments, so the answer means something only for a call
// whose arguments are otherwise valid.
bool is_unsupported(const AppError& error) {
    const int code = error.os_code();
    return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// Makes missing parents too, and a directory that is already there is no error.
Result<void> create_directories(const std::filesystem::path& path) {
    std::error_code code;
    std::filesystem::create_directories(path, code);
    if (code)
        return fail(AppError::io_call("create_directories", utf8::lossy(path.native()), code));
    return {};
}

Result<std::string> realpath(PathText path) {
    // realpath allocates its answer with malloc when given no buffer, so it has to go back through
    // free.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) return fail(failed("realpath", AT_FDCWD, path.c_str()));
    return std::string(resolved.get());
}

Result<void> link(PathText from, PathText to) {
    // The flag makes the source's links be followed. StagedFile::give_name needs this: its source
    // is a link in /proc, and the new name must go to the file behind it. An existing `to` is not
    // replaced but gives EEXIST, on which with_free_name tries another name.
    return done(::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW), "link",
                AT_FDCWD, from.c_str(), to.c_str());
}

Result<std::string> readlink(PathText path) {
    auto text = link_text(path.c_str());
    if (!text) return fail(failed("readlink", AT_FDCWD, path.c_str()));
    return std::move(*text);
}

// May return fewer bytes than there is room for; 0 means the end of the file, or that `into` was
// empty. Only a call interrupted by a signal is repeated.
Result<std::size_t> read(int fd, std::span<std::byte> into) {
    for (;;) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(failed("read", fd));
    }
}

// Fills the parts in order, and a short count can end in the middle of one, so the caller must
// work out where to go on.
Result<std::size_t> readv(int fd, std::span<const iovec> parts) {
    for (;;) {
        const ssize_t got = ::readv(fd, parts.data(), static_cast<int>(parts.size()));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(failed("readv", fd));
    }
}

// One write may take only some of the bytes: of 10 with 4 taken, the loop goes on with the other
// 6. After a failure an unknown part may already be in the file.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(failed("write", fd));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> pwrite_all(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(failed("pwrite", fd));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        // Moves along with the bytes: 10 bytes for offset 100 with 4 taken go on with 6 at 104.
        // The descriptor's own offset is neither used nor changed.
        offset += written;
    }
    return {};
}

Result<void> fchmod(int fd, mode_t mode) {
    return done(::fchmod(fd, mode), "fchmod", fd);
}

Result<void> close(UniqueFd& fd, int directory_fd, PathText path) {
    // The descriptor is given up before the result is known and not closed again after EINTR:
    // Linux has freed the number by then, and another thread may already hold it. As it can no
    // longer be looked up, the caller supplies the path for the error.
    return done(::close(fd.release()), "close", directory_fd, path.c_str());
}

Result<void> flock(int fd, int operation) {
    // A signal does not end the wait for a lock. With LOCK_NB a lock held elsewhere comes back as
    // the error EWOULDBLOCK.
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return fail(failed("flock", fd));
    }
    return {};
}

Result<void> fsync(int fd) {
    return done(::fsync(fd), "fsync", fd);
}

Result<void> fdatasync(int fd) {
    return done(::fdatasync(fd), "fdatasync", fd);
}

Result<void> syncfs(int fd) {
    return done(::syncfs(fd), "syncfs", fd);
}

Result<void> sync_file_range(int fd) {
    // A length of 0 reaches to the end of the file. This starts writing dirty pages out without
    // waiting for them, so it promises nothing about what survives a crash; fsync or fdatasync is
    // still needed for that.
    return done(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE), "sync_file_range", fd);
}

Result<void> fsync_directory(int directory_fd, PathText path) {
    // The parent of a bare file name such as "a" is "", which openat would refuse with ENOENT; "."
    // stands for the same directory.
    const char* text = *path.c_str() == '\0' ? "." : path.c_str();
    auto fd = open(directory_fd, text, kDirectory);
    if (!fd) return fail(fd.error());
    return fsync(fd->get());
}

namespace {

// Which directory a descriptor is, to tell that ".." still leads where the walk came from.
struct Identity {
    // An inode number is unique only within its file system, so the device must match as well.
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(const DirectoryListing& directory) {
    auto status = fstat(directory.fd());
    if (!status) return std::nullopt;
    return Identity{status->st_dev, status->st_ino};
}

// A directory on the way down: its name in the one above, and what is left to empty below it.
struct Level {
    // Empty for the top level, which remove_tree removes by its own path.
    std::string name;
    Identity identity;
    // Taken from the back, and dropped before the attempt, so a directory that cannot be removed
    // is not tried forever.
    std::vector<std::string> directories;
};

// Removes all in the listed directory but its directories, which it answers.
std::vector<std::string> remove_all_but_directories(DirectoryListing& listing) {
    std::vector<std::string> directories;
    // An error in reading ends the loop as the end does; what was not seen stays, and the later
    // rmdir then fails on it.
    for (auto entry = listing.next(); entry && *entry; entry = listing.next()) {
        const dirent& item = **entry;
        // A link to a directory does not count as one, so the link is unlinked and its target left
        // alone.
        if (listing.is_directory(item)) {
            // Copied, because the entry lasts only until the listing's next step.
            directories.emplace_back(item.d_name);
        } else {
            (void)unlink(listing.fd(), item.d_name);
        }
    }
    return directories;
}

// Only the directory the walk is in stays open, so any depth takes two descriptors at most. It
// climbs back through "..", which must still be the directory it came down from: one moved
// away meanwhile ends the walk rather than let it out of the tree.
void empty_directory(DirectoryListing top) {
    auto top_identity = identity_of(top);
    if (!top_identity) return;
    DirectoryListing here = std::move(top);
    std::vector<Level> levels;
    levels.push_back({{}, *top_identity, remove_all_but_directories(here)});
    // With a tree t holding t/a/b, the levels grow from t to t, a, b. As b has nothing left, the
    // walk opens "..", finds it to be a, removes b from there and drops its level; a goes the same
    // way, and the loop ends with t alone.
    for (;;) {
        if (!levels.back().directories.empty()) {
            std::string name = std::move(levels.back().directories.back());
            levels.back().directories.pop_back();
            // O_NOFOLLOW refuses a link put in the directory's place since it was listed.
            auto below = DirectoryListing::open(here.fd(), name, O_NOFOLLOW);
            std::optional<Identity> identity;
            if (below) identity = identity_of(*below);
            if (!identity) {
                // One that cannot be listed may still be empty.
                (void)rmdir(here.fd(), name);
                continue;
            }
            // Closes the directory above, which was needed until now to open this one.
            here = std::move(*below);
            levels.push_back({std::move(name), *identity, remove_all_but_directories(here)});
            continue;
        }
        if (levels.size() == 1) return;
        auto above = DirectoryListing::open(here.fd(), "..");
        // The level before the last is the parent: with t, a and b on the stack, index 1 is a.
        if (!above || identity_of(*above) != levels[levels.size() - 2].identity) return;
        here = std::move(*above);
        (void)rmdir(here.fd(), levels.back().name);
        // Only after the rmdir, which still needs this level's name.
        levels.pop_back();
    }
}

}  // namespace

// Reports nothing: what cannot be removed stays, and a missing path is fine. A caller that must
// know has to look again.
void remove_tree(int directory_fd, PathText path) {
    auto status = lstat_if_any(directory_fd, path);
    if (!status || !*status) return;
    // lstat does not follow links, so a link to a directory is unlinked here rather than emptied.
    if (!S_ISDIR((*status)->st_mode)) {
        (void)unlink(directory_fd, path);
        return;
    }
    if (auto listing = DirectoryListing::open(directory_fd, path, O_NOFOLLOW)) {
        empty_directory(std::move(*listing));
    }
    (void)rmdir(directory_fd, path);
}

namespace {

// Whether the entry at `path` is gone.
bool removed_without_allocating(int directory_fd, const char* path) noexcept {
    if (::unlinkat(directory_fd, path, 0) == 0) return true;
    // Linux answers EISDIR when asked to unlink a directory, and only then is there something to
    // descend into. An entry that is already missing counts as removed.
    if (errno != EISDIR) return errno == ENOENT;
    // Each depth of the recursion keeps a descriptor and a 1024-byte buffer on the stack, unlike
    // empty_directory, whose open directories do not grow with the depth.
    const int fd = ::openat(directory_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Read straight from the kernel: opendir(3) would allocate its buffer.
    alignas(8) char entries[1024];
    // Entries removed while the listing goes on can hide others: it starts again from the top
    // until a round removes nothing.
    for (bool removed_some = true; removed_some && ::lseek(fd, 0, SEEK_SET) == 0;) {
        // Another round needs at least one removal in this one, so entries that cannot be removed
        // do not keep the loop going.
        removed_some = false;
        for (;;) {
            const long got = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
            if (got <= 0) break;
            for (long at = 0; at < got;) {
                // Records vary in length, and d_reclen leads from one to the next. The buffer is
                // aligned to 8 because the record's number fields are read in place.
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                const std::string_view name(entry->d_name);
                if (name == "." || name == "..") continue;
                if (removed_without_allocating(fd, entry->d_name)) removed_some = true;
            }
        }
    }
    ::close(fd);
    // Decides the answer alone: it fails while anything is left inside, so failures further down
    // need no record of their own.
    return ::unlinkat(directory_fd, path, AT_REMOVEDIR) == 0;
}

}  // namespace

// Builds no error on failure, since the text for one would need memory.
void remove_tree_without_allocating(int directory_fd, const char* path) noexcept {
    (void)removed_without_allocating(directory_fd, path);
}

void DirectoryListing::CloseDirectory::operator()(DIR* dir) const {
    ::closedir(dir);
}

Result<DirectoryListing> DirectoryListing::open(int directory_fd, PathText path, int flags) {
    // Opened by openat first, because opendir takes neither a directory descriptor nor flags such
    // as O_NOFOLLOW.
    auto fd = sys::open(directory_fd, path, kDirectory | flags);
    if (!fd) return fail(fd.error());
    DIR* dir = ::fdopendir(fd->get());
    // fdopendir takes the descriptor over only on success. Until then fd still owns it and closes
    // it on this return; releasing it earlier would leak it, and not at all would close it twice.
    if (dir == nullptr) return fail(failed("opendir", directory_fd, path.c_str()));
    (void)fd->release();  // now the listing's own
    return DirectoryListing(dir);
}

Result<const dirent*> DirectoryListing::next() {
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // an old value must be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir_.get());
        if (entry == nullptr) {
            if (errno != 0) return fail(failed("readdir", fd()));
            return nullptr;
        }
        const std::string_view name(entry->d_name);
        // Skipping these two keeps a removal from going into the directory itself or the one
        // above.
        if (name != "." && name != "..") return entry;
    }
}

// Still owned by the listing: callers may use it for lookups while the listing lives, but must not
// close it.
int DirectoryListing::fd() const {
    return ::dirfd(dir_.get());
}

bool DirectoryListing::is_directory(const dirent& entry) const {
    // Some file systems leave the type unknown, and then lstat is asked. If that fails the answer
    // is false, and remove_all_but_directories tries to unlink the entry.
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    auto status = lstat(fd(), entry.d_name);
    return status && S_ISDIR(status->st_mode);
}

}  // namespace vorn::sys
