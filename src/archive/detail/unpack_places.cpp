#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "archive/detail/contained_path.hpp"
#include "archive/detail/unpack_plan.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Paths are kept as plain text: a path keeps each of its names apart, which costs dearly for
// the places of thousands of members.
struct Place {
    std::string real;  // no link on the way
    bool present;      // something is there, so what lies below it must be looked at
};

std::string joined(const std::vector<std::string_view>& names, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text.push_back('/');
        text.append(names[i]);
    }
    return text;
}

// Where each run of names below the destination lands, every directory looked at once for all
// the members in it, and nothing looked at below a place that does not exist.
class Places {
public:
    explicit Places(const fs::path& destination) : destination_(destination) {}

    // The place of the first `count` names; none when it is outside the destination. Only
    // the places of directories on the way are remembered.
    Result<std::optional<Place>> of(const std::vector<std::string_view>& names, std::size_t count,
                                    bool remember = false) {
        if (count == 0) return Place{destination_.native(), true};
        std::string key;
        if (remember) {
            key = joined(names, count);
            if (auto known = known_.find(key); known != known_.end()) return known->second;
        }
        auto parent = of(names, count - 1, true);
        if (!parent) return fail(parent.error());
        std::optional<Place> place;
        if (*parent) {
            auto found = look_at(**parent, names, count);
            if (!found) return fail(found.error());
            place = std::move(*found);
        }
        if (remember) known_.emplace(std::move(key), place);
        return place;
    }

private:
    Result<std::optional<Place>> look_at(const Place& parent,
                                         const std::vector<std::string_view>& names,
                                         std::size_t count) {
        std::string next = joined_path(parent.real, names[count - 1]);
        if (!parent.present) return Place{std::move(next), false};
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0) {
            // ENOTDIR: a file on the way, which will be replaced by a directory.
            if (errno != ENOENT && errno != ENOTDIR) return fail(AppError::io_errno(errno));
            return Place{std::move(next), false};
        }
        if (!S_ISLNK(info.st_mode)) return Place{std::move(next), true};
        // A link is followed as the system would, from the destination on.
        auto resolved = resolve_below(destination_, joined(names, count));
        if (!resolved) return fail(resolved.error());
        if (!*resolved) return std::nullopt;
        return Place{std::move(**resolved).native(), true};
    }

    const fs::path& destination_;
    std::unordered_map<std::string, std::optional<Place>> known_;
};

// The entries on the way to `target` (a path below `root` without links) that exist but
// are of the wrong kind for this member.
Result<void> refuse_entries_of_other_kind(const fs::path& root, const fs::path& target,
                                          const ArchiveMember& member) {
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

// One use of a place: by the member at index `by`, or on the way to one (kOnTheWay).
struct PlaceUse {
    bool directory;
    std::size_t by;
};
constexpr std::size_t kOnTheWay = static_cast<std::size_t>(-1);

AppError member_refused(const ArchiveMember& member, const AppError& reason) {
    return AppError::io_message("archive member " + std::string(member.key) + ": " +
                                reason.detail());
}

AppError reached_twice(const ArchiveMember& first, const ArchiveMember& second,
                       std::string_view place) {
    return AppError::io_message("archive members " + std::string(first.key) + " and " +
                                std::string(second.key) + " would both be written to " +
                                std::string(place));
}

// Places as they will be once links are followed: each is reached under one member path only,
// and is a directory for every member that needs it as one, or a file for all.
Result<void> refuse_places_reached_twice(const std::vector<Placement>& placements) {
    std::unordered_map<std::string_view, PlaceUse> uses;
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const Placement& placement = placements[i];
        const std::string_view target = placement.target;
        for (std::size_t slash = target.find('/'); slash != std::string_view::npos;
             slash = target.find('/', slash + 1)) {
            const auto [use, added] = uses.try_emplace(target.substr(0, slash), true, kOnTheWay);
            if (!added && !use->second.directory) return fail(type_clash(*placement.member));
        }
        const auto [use, added] = uses.try_emplace(target, placement.member->directory, i);
        if (added) continue;
        if (use->second.directory != placement.member->directory) {
            return fail(type_clash(*placement.member));
        }
        // The same member path written two ways ("a//b", "a/./b") reaches one place directly.
        if (use->second.by != kOnTheWay) {
            const ArchiveMember& first = *placements[use->second.by].member;
            if (names_of(first.key) != names_of(placement.member->key)) {
                return fail(reached_twice(first, *placement.member, target.empty() ? "." : target));
            }
        }
        use->second.by = i;
    }
    return {};
}

}  // namespace

AppError type_clash(const ArchiveMember& member) {
    return AppError::io_message("archive member " + std::string(member.key) +
                                " is both a file and a directory");
}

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

Result<Placements> place_members(const ArchiveMembers& members, const fs::path& destination) {
    Placements placements;
    placements.list.reserve(members.list.size());
    Places places(destination);
    for (const ArchiveMember& member : members.list) {
        if (member.superseded) continue;
        const std::vector<std::string_view> names = names_of(member.key);
        auto place = places.of(names, names.size());
        if (!place) return fail(member_refused(member, place.error()));
        if (!*place) {
            return fail(AppError::io_message(
                "archive member " + std::string(member.key) + " would be written outside " +
                utf8::lossy(destination.native()) + " through a symbolic link"));
        }
        const std::string direct = joined_path(destination.native(), joined(names, names.size()));
        const Reach reach = (*place)->real == direct ? Reach::Direct : Reach::ThroughLink;
        if (reach == Reach::ThroughLink) {
            auto fits = refuse_entries_of_other_kind(destination, (*place)->real, member);
            if (!fits) return fail(member_refused(member, fits.error()));
        }
        const std::string_view real = (*place)->real;
        const std::string_view target =
            real.substr(std::min(real.size(), destination.native().size() + 1));
        // Most targets are their members' own keys, which need not be kept twice.
        const std::string_view key = member.key;
        const bool is_key =
            target == key.substr(0, key.ends_with('/') ? key.size() - 1 : key.size());
        placements.list.push_back(
            {&member, is_key ? key.substr(0, target.size()) : placements.targets.keep(target),
             reach, !(*place)->present});
    }
    // Without a link on the way every place is the member's own path, which the archive check
    // has already seen.
    if (std::ranges::any_of(placements.list,
                            [](const Placement& p) { return p.reach == Reach::ThroughLink; })) {
        auto once = refuse_places_reached_twice(placements.list);
        if (!once) return fail(once.error());
    }
    return placements;
}

}  // namespace vorn
