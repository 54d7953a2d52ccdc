#include "archive/detail/archive_reading.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "archive/ustar_header.hpp"
#include "platform/paths.hpp"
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

// Byte order with "/" before every other byte, so that whatever lies below a place comes right
// after it.
bool comes_before_below_first(std::string_view a, std::string_view b) {
    const auto rank = [](char c) {
        return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return rank(x) < rank(y); });
}

// A place the archive makes a file in one member and a directory in another (or a file where it
// needs a directory on the way) can be written in neither order; the later member is named. A
// file member repeated under one place is superseded by the later one.
Result<void> refuse_type_clashes(ArchiveMembers& members) {
    struct MemberPath {
        std::string_view path;  // the member's names joined by "/"
        std::size_t index;
    };
    std::vector<MemberPath> places;
    places.reserve(members.list.size());
    TextArena joined_paths;  // for the odd forms only, such as "a//b" or "./a"
    for (std::size_t i = 0; i < members.list.size(); ++i) {
        const ArchiveMember& member = members.list[i];
        const std::vector<std::string_view> names = place_names(member.key);
        // The destination itself is a directory.
        if (names.empty()) {
            if (!member.directory) {
                return fail(archive_refused("archive member " + std::string(member.key) +
                                            " is a file in the place of the save folder itself"));
            }
            continue;
        }
        const std::string joined = joined_path(names);
        const std::string_view key = member.key;
        const std::string_view trimmed = key.ends_with('/') ? key.substr(0, key.size() - 1) : key;
        places.push_back({trimmed == joined ? trimmed : joined_paths.keep(joined), i});
    }
    std::sort(places.begin(), places.end(), [](const MemberPath& a, const MemberPath& b) {
        if (a.path != b.path) return comes_before_below_first(a.path, b.path);
        return a.index < b.index;
    });
    for (std::size_t k = 1; k < places.size(); ++k) {
        const MemberPath& earlier = places[k - 1];
        const MemberPath& later = places[k];
        ArchiveMember& first = members.list[earlier.index];
        const ArchiveMember& second = members.list[later.index];
        const ArchiveMember& named = members.list[std::max(earlier.index, later.index)];
        if (earlier.path == later.path) {
            if (first.directory != second.directory) return fail(type_clash(named));
            first.superseded = !first.directory;
        } else if (!first.directory && later.path.size() > earlier.path.size() &&
                   later.path.starts_with(earlier.path) && later.path[earlier.path.size()] == '/') {
            return fail(type_clash(named));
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

AppError type_clash(const ArchiveMember& member) {
    return AppError::io_message("archive member " + std::string(member.key) +
                                " is both a file and a directory");
}

std::vector<std::string_view> place_names(std::string_view cleaned) {
    std::vector<std::string_view> names = names_of_path(cleaned);
    std::erase(names, ".");
    return names;
}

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

Result<ArchiveMembers> read_members(std::span<const std::uint8_t> archive) {
    ArchiveMembers members;
    members.list.reserve(count_members(archive));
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
            return fail(archive_refused("only Unicode paths are supported on Linux: " + previous));
        }
        const std::string cleaned = clean_member_path(header->path);
        if (fs::path(cleaned).has_root_path()) continue;
        members.list.push_back({members.keys.keep(cleaned), data, header->type == '5'});
    }
    if (auto clashes = refuse_type_clashes(members); !clashes) return fail(clashes.error());
    return members;
}

}  // namespace vorn
