#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/staged_file.hpp"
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

struct Member {
    std::string key;  // the cleaned path, as the mirror step compares it
    fs::path relative;
    bool directory;
    std::span<const std::uint8_t> data;
};

// The member's place below the destination as a list of names, "" and "." left out.
std::vector<std::string_view> names_of(std::string_view cleaned) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= cleaned.size()) {
        std::size_t end = cleaned.find('/', start);
        if (end == std::string_view::npos) end = cleaned.size();
        const std::string_view name = cleaned.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(name);
        start = end + 1;
    }
    return names;
}

AppError type_clash(const Member& member) {
    return AppError::io_message("archive member " + member.key + " is both a file and a directory");
}

// A place the archive makes a file in one member and a directory in another (or a file
// where it needs a directory on the way) can be written in neither order.
Result<void> refuse_type_clashes(const std::vector<Member>& members) {
    std::unordered_map<std::string, bool> is_directory;
    for (const Member& member : members) {
        const std::vector<std::string_view> names = names_of(member.key);
        // The destination itself is a directory.
        if (names.empty()) {
            if (!member.directory) return fail(AppError::io_errno(EISDIR));
            continue;
        }
        std::string place;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) place.push_back('/');
            place.append(names[i]);
            const bool directory = i + 1 < names.size() || member.directory;
            const auto [known, added] = is_directory.try_emplace(place, directory);
            if (!added && known->second != directory) return fail(type_clash(member));
        }
    }
    return {};
}

// Every member, its header, data and path checked, before anything is written.
Result<std::vector<Member>> read_members(std::span<const std::uint8_t> archive) {
    std::vector<Member> members;
    std::size_t offset = 0;
    while (offset < archive.size()) {
        if (archive.size() - offset < kBlockSize) {
            return fail(AppError::io_message("failed to read entire block"));
        }
        const std::span<const std::uint8_t, kBlockSize> block(archive.data() + offset, kBlockSize);
        if (ustar::is_zero_block(block)) break;
        auto header = ustar::parse_header(block);
        if (!header) return fail(header.error());
        offset += kBlockSize;
        const std::size_t left = archive.size() - offset;
        if (header->size > left || ustar::padded_size(header->size) > left) {
            return fail(AppError::io_message("archive member " + utf8::lossy(header->path) +
                                             " is cut short"));
        }
        const auto data = archive.subspan(offset, static_cast<std::size_t>(header->size));
        offset += static_cast<std::size_t>(ustar::padded_size(header->size));
        if (!utf8::is_valid(header->path)) {
            return fail(AppError::io_message("only Unicode paths are supported on Linux: " +
                                             utf8::lossy(header->path)));
        }
        std::string cleaned = clean_member_path(header->path);
        fs::path relative(cleaned);
        if (relative.has_root_path()) continue;
        members.push_back({std::move(cleaned), std::move(relative), header->type == '5', data});
    }
    if (auto clashes = refuse_type_clashes(members); !clashes) return fail(clashes.error());
    return members;
}

// A place reached through a link is written only where the disk already has the right kind
// of entry: replacing what a link leads to could undo another member.
enum class Reach : std::uint8_t { Direct, ThroughLink };

struct Placement {
    const Member* member;
    fs::path target;  // below the destination, no link in it
    Reach reach;
};

// The entries on the way to `target` (a path below `root` without links) that exist but
// are of the wrong kind for this member.
Result<void> refuse_entries_of_other_kind(const fs::path& root, const fs::path& target,
                                          const Member& member) {
    fs::path at = root;
    const fs::path below = target.lexically_relative(root);
    for (auto name = below.begin(); name != below.end(); ++name) {
        at /= *name;
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) return {};
        const bool last = std::next(name) == below.end();
        if (last && !member.directory && S_ISDIR(info.st_mode)) {
            return fail(AppError::io_errno(EISDIR));
        }
        if ((!last || member.directory) && !S_ISDIR(info.st_mode)) {
            return fail(AppError::io_errno(ENOTDIR));
        }
    }
    return {};
}

Result<std::vector<Placement>> place_members(const std::vector<Member>& members,
                                             const fs::path& destination) {
    std::vector<Placement> placements;
    placements.reserve(members.size());
    for (const Member& member : members) {
        auto target = resolve_below(destination, member.relative);
        if (!target) return fail(target.error());
        if (!*target) {
            return fail(AppError::io_message("archive member " + member.key +
                                             " would be written outside " + text_of(destination) +
                                             " through a symbolic link"));
        }
        fs::path direct = destination;
        for (const std::string_view name : names_of(member.key))
            direct /= name;
        const Reach reach = **target == direct ? Reach::Direct : Reach::ThroughLink;
        if (reach == Reach::ThroughLink) {
            auto fits = refuse_entries_of_other_kind(destination, **target, member);
            if (!fits) return fail(fits.error());
        }
        placements.push_back({&member, std::move(**target), reach});
    }
    return placements;
}

// Makes `directory` and its missing parents below `root`. An entry of another kind on the
// way is replaced by a directory, unless it was reached through a link.
Result<void> make_directories(const fs::path& root, const fs::path& directory, Reach reach) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    fs::path at = root;
    for (const fs::path& name : directory.lexically_relative(root)) {
        if (name == ".") continue;
        at /= name;
        if (::lstat(at.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            if (reach == Reach::ThroughLink || S_ISLNK(info.st_mode)) {
                return fail(AppError::io_errno(ENOTDIR));
            }
            if (::unlink(at.c_str()) != 0) return fail(AppError::io_errno(errno));
        } else if (errno != ENOENT) {
            return fail(AppError::io_errno(errno));
        }
        if (::mkdir(at.c_str(), 0777) != 0) return fail(AppError::io_errno(errno));
    }
    return {};
}

struct KeptFiles {
    std::unordered_set<std::string> keys;
    // Files this unpack wrote, whatever path reaches them, so that a member path in an unusual
    // form or written through a link never gets its own file deleted.
    std::set<std::pair<dev_t, ino_t>> written;
};

Result<void> write_file_member(const Placement& placement, KeptFiles& kept) {
    const fs::path& target = placement.target;
    auto staged = StagedFile::create(target.parent_path());
    if (!staged) return fail(staged.error());
    if (auto written = staged->write(placement.member->data); !written) return written;

    auto status = staged->status();
    if (!status) return fail(status.error());
    kept.written.emplace(status->st_dev, status->st_ino);
    struct stat old {};
    const bool existed = ::lstat(target.c_str(), &old) == 0;
    // A file rewritten in place kept its permissions; its replacement keeps them too.
    const mode_t permissions = old.st_mode & 07777;
    if (existed && S_ISREG(old.st_mode) && permissions != (status->st_mode & 07777)) {
        if (auto kept_mode = staged->set_mode(permissions); !kept_mode) return kept_mode;
    }

    if (existed && S_ISDIR(old.st_mode)) {
        if (placement.reach == Reach::ThroughLink) return fail(AppError::io_errno(EISDIR));
        std::error_code code;
        fs::remove_all(target, code);
        if (code) return fail(AppError::io(code));
    }
    return existed ? staged->commit(target) : staged->commit_as_new(target);
}

Result<void> write_members(const std::vector<Placement>& placements, const fs::path& destination,
                           KeptFiles& kept) {
    for (const Placement& placement : placements) {
        const Member& member = *placement.member;
        const fs::path& directory =
            member.directory ? placement.target : placement.target.parent_path();
        if (auto made = make_directories(destination, directory, placement.reach); !made) {
            return made;
        }
        if (!member.directory) {
            if (auto written = write_file_member(placement, kept); !written) return written;
        }
        kept.keys.insert(member.key);
    }
    return {};
}

Result<void> delete_files_not_kept(const fs::path& destination, const KeptFiles& kept) {
    auto walked = walk_below(destination);
    if (!walked) return fail(walked.error());
    for (const WalkedItem& item : *walked) {
        if (item.kind != WalkedKind::RegularFile) continue;
        if (kept.keys.contains(clean_member_path(utf8::lossy(item.relative)))) continue;
        const fs::path full = destination / item.relative;
        struct stat info {};
        if (::lstat(full.c_str(), &info) == 0 &&
            kept.written.contains({info.st_dev, info.st_ino})) {
            continue;
        }
        std::error_code ignored;
        fs::remove(full, ignored);
    }
    return {};
}

}  // namespace

Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const fs::path& destination) {
    auto members = read_members(archive);
    if (!members) return fail(members.error());

    std::error_code code;
    fs::create_directories(destination, code);
    if (code) return fail(AppError::io(code));
    // Members are checked against the destination's real place, links in its own path resolved.
    const fs::path real_destination = fs::canonical(destination, code);
    if (code) return fail(AppError::io(code));

    auto placements = place_members(*members, real_destination);
    if (!placements) return fail(placements.error());
    KeptFiles kept;
    if (auto written = write_members(*placements, real_destination, kept); !written) {
        return written;
    }
    return delete_files_not_kept(real_destination, kept);
}

}  // namespace vorn
