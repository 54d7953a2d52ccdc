#include "sync/archive_members.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/utf8.hpp"
#include "sync/tree_walk.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
    return utf8::lossy(path.native());
}

}  // namespace

Result<std::vector<ArchiveEntry>> archive_entries(const fs::path& root) {
    std::vector<ArchiveEntry> entries;
    std::error_code code;
    if (!fs::is_directory(root, code)) return entries;
    auto walked = walk_below(root);
    if (!walked) return fail(walked.error());
    entries.reserve(walked->size());
    for (auto& item : *walked) {
        entries.push_back({utf8::lossy(item.relative), std::move(item.relative),
                           item.kind == WalkedKind::Directory});
    }
    // Names that are not UTF-8 can share a text; their raw bytes then decide, so that the
    // order never depends on the order the system lists a directory in.
    std::sort(entries.begin(), entries.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.relative < b.relative;
    });
    return entries;
}

Result<ustar::Block> start_entry_header(const ArchiveEntry& entry) {
    if (entry.directory) return ustar::start_header(entry.key + "/", ustar::MemberKind::Directory);
    return ustar::start_header(entry.key, ustar::MemberKind::File);
}

Result<MemberFile> open_member_file(const fs::path& path) {
    // Without O_NONBLOCK a named pipe would hold the sync until some writer appears.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(AppError::io_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(AppError::io_errno(errno));
    // A pipe never ends and a device may never end either: only files have contents to pack.
    // A directory still goes on to the read, whose own error names it.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        return fail(AppError::io_message(text_of(path) + " is not a regular file"));
    }
    const std::uint64_t size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    return MemberFile{std::move(fd), size};
}

Result<std::size_t> read_some(const MemberFile& file, std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t got = ::read(file.fd.get(), into.data(), into.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(AppError::io_errno(errno));
    }
}

}  // namespace vorn
