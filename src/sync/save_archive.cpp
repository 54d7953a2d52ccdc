#include "sync/save_archive.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "sync/contained_path.hpp"
#include "sync/tree_walk.hpp"
#include "sync/ustar_header.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ustar::kBlockSize;

std::string text_of(const fs::path& path) {
    return utf8::lossy(path.native());
}

// ---- packing ----

struct PackEntry {
    std::string key;  // relative path text, the directory's "/" not included
    fs::path relative;
    fs::path full;
    bool directory;
};

// Appends the file's bytes (through a link) and answers how many there were.
Result<std::uint64_t> append_file(std::vector<std::uint8_t>& out, const fs::path& path) {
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
    std::size_t expected = 0;
    if (S_ISREG(info.st_mode)) expected = static_cast<std::size_t>(info.st_size);
    const std::size_t start = out.size();
    std::size_t filled = start;
    // One byte more than expected, so that the end shows without growing the buffer.
    out.resize(start + expected + 1);
    for (;;) {
        if (filled == out.size())
            out.resize(out.size() + std::max<std::size_t>(filled - start, 65536));
        const ssize_t got = ::read(fd.get(), out.data() + filled, out.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            out.resize(start);
            return fail(AppError::io_errno(error));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    out.resize(filled);
    return filled - start;
}

// The buffer is filled page by page; for a large archive, huge pages turn hundreds of
// thousands of page faults into a few hundred. Only a hint: failure changes nothing.
void advise_huge_pages(const std::vector<std::uint8_t>& buffer) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (buffer.capacity() < 4 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + buffer.capacity()) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void pad_to_block(std::vector<std::uint8_t>& out) {
    out.resize(ustar::padded_size(out.size()), 0);
}

Result<void> append_members(std::vector<std::uint8_t>& archive, const fs::path& root) {
    auto walked = walk_below(root);
    if (!walked) return fail(walked.error());
    std::vector<PackEntry> entries;
    entries.reserve(walked->size());
    std::size_t expected_size = 2 * kBlockSize;
    for (auto& item : *walked) {
        const bool directory = item.kind == WalkedKind::Directory;
        if (!directory) {
            std::error_code ignored;
            const auto size = fs::file_size(item.full, ignored);
            if (!ignored) expected_size += ustar::padded_size(size);
        }
        expected_size += kBlockSize;
        entries.push_back(
            {text_of(item.relative), std::move(item.relative), std::move(item.full), directory});
    }
    // Names that are not UTF-8 can share a text; their raw bytes then decide, so that the
    // order never depends on the order the system lists a directory in.
    std::sort(entries.begin(), entries.end(), [](const PackEntry& a, const PackEntry& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.relative.native() < b.relative.native();
    });
    archive.reserve(expected_size);
    advise_huge_pages(archive);

    for (const PackEntry& entry : entries) {
        const auto kind = entry.directory ? ustar::MemberKind::Directory : ustar::MemberKind::File;
        auto header = ustar::start_header(entry.directory ? entry.key + "/" : entry.key, kind);
        if (!header) return fail(header.error());
        const std::size_t header_at = archive.size();
        archive.resize(header_at + kBlockSize);
        if (!entry.directory) {
            auto size = append_file(archive, entry.full);
            if (!size) return fail(size.error());
            ustar::set_size(*header, *size);
        }
        ustar::seal_checksum(*header);
        std::memcpy(archive.data() + header_at, header->data(), kBlockSize);
        pad_to_block(archive);
    }
    return {};
}

// ---- unpacking ----

// ".." becomes "_" (left to right, without overlap), then leading "/" go.
std::string clean_member_path(std::string_view path) {
    std::string cleaned;
    cleaned.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        if (path.substr(i, 2) == "..") {
            cleaned.push_back('_');
            i += 2;
        } else {
            cleaned.push_back(path[i]);
            ++i;
        }
    }
    const std::size_t first = cleaned.find_first_not_of('/');
    cleaned.erase(0, first == std::string::npos ? cleaned.size() : first);
    return cleaned;
}

struct KeptFiles {
    std::unordered_set<std::string> keys;
    // Files this unpack wrote, whatever path reaches them, so that a member path in an unusual
    // form or written through a link never gets its own file deleted.
    std::set<std::pair<dev_t, ino_t>> written;
};

Result<void> write_file(const fs::path& target, std::span<const std::uint8_t> data,
                        KeptFiles& kept) {
    UniqueFd fd(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(AppError::io_errno(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0) kept.written.emplace(info.st_dev, info.st_ino);
    while (!data.empty()) {
        const ssize_t put = ::write(fd.get(), data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(AppError::io_errno(errno));
        }
        data = data.subspan(static_cast<std::size_t>(put));
    }
    if (fd.close() != 0) return fail(AppError::io_errno(errno));
    return {};
}

Result<void> write_member(const ustar::ParsedHeader& member, std::span<const std::uint8_t> data,
                          const fs::path& destination, KeptFiles& kept) {
    if (!utf8::is_valid(member.path)) {
        return fail(AppError::io_message("only Unicode paths are supported on Linux: " +
                                         utf8::lossy(member.path)));
    }
    std::string cleaned = clean_member_path(member.path);
    const fs::path relative(cleaned);
    if (relative.has_root_path()) return {};
    auto target = resolve_below(destination, relative);
    if (!target) return fail(target.error());
    if (!*target) {
        return fail(AppError::io_message("archive member " + cleaned +
                                         " would be written outside " + text_of(destination) +
                                         " through a symbolic link"));
    }
    std::error_code code;
    if (member.type == '5') {
        fs::create_directories(**target, code);
        if (code) return fail(AppError::io(code));
    } else {
        fs::create_directories((*target)->parent_path(), code);
        if (code) return fail(AppError::io(code));
        if (auto written = write_file(**target, data, kept); !written) return written;
    }
    kept.keys.insert(std::move(cleaned));
    return {};
}

Result<void> delete_files_not_kept(const fs::path& destination, const KeptFiles& kept) {
    auto walked = walk_below(destination);
    if (!walked) return fail(walked.error());
    for (const WalkedItem& item : *walked) {
        if (item.kind != WalkedKind::RegularFile) continue;
        if (kept.keys.contains(clean_member_path(text_of(item.relative)))) continue;
        struct stat info {};
        if (::lstat(item.full.c_str(), &info) == 0 &&
            kept.written.contains({info.st_dev, info.st_ino})) {
            continue;
        }
        std::error_code ignored;
        fs::remove(item.full, ignored);
    }
    return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> pack_folder_archive(const fs::path& root) {
    std::vector<std::uint8_t> archive;
    std::error_code code;
    if (fs::is_directory(root, code)) {
        if (auto packed = append_members(archive, root); !packed) return fail(packed.error());
    }
    archive.resize(archive.size() + 2 * kBlockSize, 0);
    return archive;
}

Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const fs::path& destination) {
    std::error_code code;
    fs::create_directories(destination, code);
    if (code) return fail(AppError::io(code));
    // Members are checked against the destination's real place, links in its own path resolved.
    const fs::path real_destination = fs::canonical(destination, code);
    if (code) return fail(AppError::io(code));

    KeptFiles kept;
    std::size_t offset = 0;
    while (offset < archive.size()) {
        if (archive.size() - offset < kBlockSize) {
            return fail(AppError::io_message("failed to read entire block"));
        }
        const std::span<const std::uint8_t, kBlockSize> block(archive.data() + offset, kBlockSize);
        if (ustar::is_zero_block(block)) break;
        auto member = ustar::parse_header(block);
        if (!member) return fail(member.error());
        offset += kBlockSize;
        const std::size_t left = archive.size() - offset;
        if (member->size > left || ustar::padded_size(member->size) > left) {
            return fail(AppError::io_message("archive member " + utf8::lossy(member->path) +
                                             " is cut short"));
        }
        const auto data = archive.subspan(offset, static_cast<std::size_t>(member->size));
        offset += static_cast<std::size_t>(ustar::padded_size(member->size));
        if (auto written = write_member(*member, data, real_destination, kept); !written) {
            return written;
        }
    }
    return delete_files_not_kept(real_destination, kept);
}

}  // namespace vorn
