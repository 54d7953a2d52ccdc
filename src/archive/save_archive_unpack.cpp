/*
 * Carries an archive from bytes in memory to a tree on disk in strict stages, each of which must
 * succeed before the next begins. Headers, sizes and paths are checked first, then the destination
 * is made and resolved, members are given their places, files are staged, deletions are listed,
 * and the commit comes last. The checked members hold views into the caller's archive, so its
 * bytes must stay alive and unchanged until the commit returns. The overload without a snapshot
 * takes one first and then follows the same path.
 */
#include "archive/save_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/detail/unpack_plan.hpp"
#include "archive/tree_walk.hpp"
#include "archive/ustar_header.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ustar::kBlockSize;

// A place the archive makes a file in one member and a directory in another (or a file
// where it needs a directory on the way) can be written in neither order.
Result<void> refuse_type_clashes(const std::vector<ArchiveMember>& members) {
    // Holds every place named so far, folders on the way included, and whether it is a directory.
    // A file "a/b" records "a" as a directory and "a/b" as a file, so a later file member "a" is
    // refused.
    std::unordered_map<std::string, bool> is_directory;
    for (const ArchiveMember& member : members) {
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
            // A name with more names after it must be a directory, whatever the member is; only
            // the last name takes the member's own type.
            const bool directory = i + 1 < names.size() || member.directory;
            // The first member to name a place decides its type. Naming it again with the same
            // type passes here, since only a differing type is a clash.
            const auto [known, added] = is_directory.try_emplace(place, directory);
            if (!added && known->second != directory) return fail(type_clash(member));
        }
    }
    return {};
}

// Every member, its header, data and path checked, before anything is written.
Result<std::vector<ArchiveMember>> read_members(std::span<const std::uint8_t> archive) {
    std::vector<ArchiveMember> members;
    std::size_t offset = 0;
    while (offset < archive.size()) {
        // The fixed-size block below needs this many bytes to exist. An archive that ends exactly
        // on a block boundary without a zero block leaves the loop normally.
        if (archive.size() - offset < kBlockSize) {
            return fail(AppError::io_message("failed to read entire block"));
        }
        const std::span<const std::uint8_t, kBlockSize> block(archive.data() + offset, kBlockSize);
        if (ustar::is_zero_block(block)) break;
        auto header = ustar::parse_header(block);
        if (!header) return fail(header.error());
        offset += kBlockSize;
        const std::size_t left = archive.size() - offset;
        // The raw size is compared first, so that a huge one is refused before it is rounded up.
        // The padding must be present too: 700 bytes of data take 1024, so 1000 bytes left are too
        // few.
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
        if (fs::path(cleaned).has_root_path()) continue;
        // Type '5' is how ustar marks a directory. The data is a view, not a copy.
        members.push_back({std::move(cleaned), header->type == '5', data});
    }
    // Checked once all members are known, because a clash can lie between any two of them, in
    // either order.
    if (auto clashes = refuse_type_clashes(members); !clashes) return fail(clashes.error());
    return members;
}

}  // namespace

// Each pair of dots, taken from the left, becomes one underscore even inside a name, and leading
// slashes are dropped afterwards: "/../a..b" gives "_/a_b" and "..." gives "_.". No ".." can
// remain, since a dot is kept only when no other dot follows it.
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
    // A path made only of slashes finds no other character and becomes empty.
    const std::size_t first = cleaned.find_first_not_of('/');
    cleaned.erase(0, first == std::string::npos ? cleaned.size() : first);
    return cleaned;
}

Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const fs::path& destination, const SaveSnapshot& seen) {
    auto members = read_members(archive);
    if (!members) return fail(members.error());

    std::error_code code;
    // Comes after the archive has been read, so a malformed one does not even create the
    // destination, and before canonical(), which fails on a path that does not exist.
    fs::create_directories(destination, code);
    if (code) return fail(AppError::io(code));
    // Members are checked against the destination's real place, links in its own path resolved.
    const fs::path real_destination = fs::canonical(destination, code);
    if (code) return fail(AppError::io(code));

    auto placements = place_members(*members, real_destination);
    if (!placements) return fail(placements.error());
    // Nothing that was in the save changes until everything is written beside it.
    StagedUnpack staged;
    if (auto written = stage_members(*placements, real_destination, staged); !written) {
        return written;
    }
    auto deletions = files_to_delete(real_destination, *members, staged, seen);
    if (!deletions) return fail(deletions.error());
    return commit_unpack(staged, *deletions, real_destination, seen);
}

Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const fs::path& destination) {
    // Taken before anything is read or written, so that this call's own staged files cannot be
    // part of it.
    auto seen = take_snapshot(destination);
    if (!seen) return fail(seen.error());
    return unpack_archive_mirror(archive, destination, *seen);
}

}  // namespace vorn
