#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/detail/unpack_plan.hpp"
#include "archive/ustar_header.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ustar::kBlockSize;

AppError archive_refused(std::string text) {
    return AppError::io_message(std::move(text));
}

// The first block of a body that is no tar header at all: say what it is, as far as it shows.
AppError not_a_tar_archive(std::span<const std::uint8_t> body) {
    if (body.size() >= 2 && body[0] == 0x1F && body[1] == 0x8B) {
        return archive_refused("the archive is compressed with gzip, not a plain tar archive");
    }
    return archive_refused("the archive is not a tar archive");
}

AppError cut_short() {
    return archive_refused("the archive is cut short: it has no end marker");
}

// A place the archive makes a file in one member and a directory in another (or a file
// where it needs a directory on the way) can be written in neither order.
Result<void> refuse_type_clashes(const std::vector<ArchiveMember>& members) {
    std::unordered_map<std::string, bool> is_directory;
    for (const ArchiveMember& member : members) {
        const std::vector<std::string_view> names = names_of(member.key);
        // The destination itself is a directory.
        if (names.empty()) {
            if (!member.directory) {
                return fail(archive_refused("archive member " + member.key +
                                            " is a file in the place of the save folder itself"));
            }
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

// How many members the archive holds, as far as its headers can be followed, so that a save of
// many files is listed without the list being copied as it grows.
std::size_t count_members(std::span<const std::uint8_t> archive) {
    std::size_t count = 0;
    for (std::size_t offset = 0; archive.size() - offset >= kBlockSize; ++count) {
        const std::span<const std::uint8_t, kBlockSize> block(archive.data() + offset, kBlockSize);
        if (ustar::is_zero_block(block)) break;
        auto header = ustar::parse_header(block);
        if (!header || ustar::padded_size(header->size) > archive.size() - offset - kBlockSize) {
            break;
        }
        offset += kBlockSize + static_cast<std::size_t>(ustar::padded_size(header->size));
    }
    return count;
}

}  // namespace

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

Result<std::vector<ArchiveMember>> read_members(std::span<const std::uint8_t> archive) {
    std::vector<ArchiveMember> members;
    members.reserve(count_members(archive));
    std::size_t offset = 0;
    // The last member read, for a refusal of what follows it.
    std::string previous;
    for (;;) {
        if (archive.size() - offset < kBlockSize) return fail(cut_short());
        const std::span<const std::uint8_t, kBlockSize> block(archive.data() + offset, kBlockSize);
        if (ustar::is_zero_block(block)) break;
        if (!ustar::has_valid_checksum(block)) {
            if (offset == 0) return fail(not_a_tar_archive(archive));
            return fail(
                archive_refused("archive header checksum mismatch after member " + previous));
        }
        auto header = ustar::parse_header(block);
        if (!header) return fail(header.error());
        previous = utf8::lossy(header->path);
        offset += kBlockSize;
        const std::size_t left = archive.size() - offset;
        if (header->size > left || ustar::padded_size(header->size) > left) {
            return fail(archive_refused("archive member " + previous + " is cut short"));
        }
        const auto data = archive.subspan(offset, static_cast<std::size_t>(header->size));
        offset += static_cast<std::size_t>(ustar::padded_size(header->size));
        if (!utf8::is_valid(header->path)) {
            return fail(
                archive_refused("only Unicode paths are supported on Linux: " + previous));
        }
        std::string cleaned = clean_member_path(header->path);
        if (fs::path(cleaned).has_root_path()) continue;
        members.push_back({std::move(cleaned), header->type == '5', data});
    }
    if (auto clashes = refuse_type_clashes(members); !clashes) return fail(clashes.error());
    return members;
}

}  // namespace vorn
