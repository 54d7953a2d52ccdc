#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "sync/contained_path.hpp"
#include "sync/save_archive.hpp"
#include "sync/tree_walk.hpp"
#include "sync/ustar_header.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ustar::kBlockSize;

std::string text_of(const fs::path& path) {
    return utf8::lossy(path.native());
}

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
