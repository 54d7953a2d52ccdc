#include "archive/detail/unpack_places.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "archive/detail/contained_path.hpp"
#include "platform/paths.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Where a run of names below the destination lands.
struct ResolvedPath {
    std::string real;  // no link on the way
    bool exists;       // something is there, so what lies below it must be looked at
};

// Resolves runs of names below the destination as the system would, links followed, each
// directory looked at once for all the members in it, nothing looked at below a place that does
// not exist.
class PathResolver {
public:
    explicit PathResolver(const fs::path& destination) : destination_(destination) {}

    // Where the first `count` names land; none when that is outside the destination. Only
    // the directories on the way are remembered.
    Result<std::optional<ResolvedPath>> resolve(std::span<const std::string_view> names,
                                                std::size_t count, bool remember = false) {
        if (count == 0) return ResolvedPath{destination_.native(), true};
        std::string key;
        if (remember) {
            key = joined_path(names.first(count));
            if (auto known = known_.find(key); known != known_.end()) return known->second;
        }
        auto parent = resolve(names, count - 1, true);
        if (!parent) return fail(parent.error());
        std::optional<ResolvedPath> resolved;
        if (*parent) {
            auto found = resolve_name(**parent, names, count);
            if (!found) return fail(found.error());
            resolved = std::move(*found);
        }
        if (remember) known_.emplace(std::move(key), resolved);
        return resolved;
    }

private:
    // The `count`-th name below its resolved parent.
    Result<std::optional<ResolvedPath>> resolve_name(const ResolvedPath& parent,
                                                     std::span<const std::string_view> names,
                                                     std::size_t count) {
        std::string next = joined_path(parent.real, names[count - 1]);
        if (!parent.exists) return ResolvedPath{std::move(next), false};
        // Nothing there, or a file on the way, which will be replaced by a directory.
        auto info = sys::lstat_if_any(next);
        if (!info) return fail(info.error());
        if (!*info) return ResolvedPath{std::move(next), false};
        if (!S_ISLNK((*info)->st_mode)) return ResolvedPath{std::move(next), true};
        // A link is followed as the system would, from the destination on.
        auto below = resolve_below(destination_, joined_path(names.first(count)));
        if (!below) return fail(below.error());
        if (!*below) return std::nullopt;
        return ResolvedPath{std::move(**below).native(), true};
    }

    const fs::path& destination_;
    std::unordered_map<std::string, std::optional<ResolvedPath>> known_;
};

// The entries on the way to `target` (a path below `root` without links) that exist but
// are of the wrong kind for this member.
Result<void> refuse_entries_of_other_kind(const fs::path& root, const fs::path& target,
                                          const ArchiveMember& member) {
    fs::path at = root;
    const fs::path below = target.lexically_relative(root);
    for (auto name = below.begin(); name != below.end(); ++name) {
        at /= *name;
        auto info = sys::lstat_if_any(at);
        if (!info) return fail(info.error());
        if (!*info) return {};
        const bool last = std::next(name) == below.end();
        if (last && !member.directory && S_ISDIR((*info)->st_mode)) {
            return fail(AppError::io_errno(EISDIR));
        }
        if ((!last || member.directory) && !S_ISDIR((*info)->st_mode)) {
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
        const bool file_on_the_way = any_folder_above(target, [&](std::string_view folder) {
            const auto [use, added] = uses.try_emplace(folder, true, kOnTheWay);
            return !added && !use->second.directory;
        });
        if (file_on_the_way) return fail(type_clash(*placement.member));
        const auto [use, added] = uses.try_emplace(target, placement.member->directory, i);
        if (added) continue;
        if (use->second.directory != placement.member->directory) {
            return fail(type_clash(*placement.member));
        }
        // The same member path written two ways ("a//b", "a/./b") reaches one place directly.
        if (use->second.by != kOnTheWay) {
            const ArchiveMember& first = *placements[use->second.by].member;
            if (place_names(first.key) != place_names(placement.member->key)) {
                return fail(reached_twice(first, *placement.member, target.empty() ? "." : target));
            }
        }
        use->second.by = i;
    }
    return {};
}

}  // namespace

Result<Placements> place_members(const ArchiveMembers& members, const fs::path& destination) {
    Placements placements;
    placements.list.reserve(members.list.size());
    PathResolver paths(destination);
    for (const ArchiveMember& member : members.list) {
        if (member.superseded) continue;
        const std::vector<std::string_view> names = place_names(member.key);
        auto place = paths.resolve(names, names.size());
        if (!place) return fail(member_refused(member, place.error()));
        if (!*place) {
            return fail(AppError::io_message(
                "archive member " + std::string(member.key) + " would be written outside " +
                utf8::lossy(destination.native()) + " through a symbolic link"));
        }
        const std::string direct = joined_path(destination.native(), joined_path(names));
        const Reach reach = (*place)->real == direct ? Reach::Direct : Reach::ThroughLink;
        if (reach == Reach::ThroughLink) {
            auto fits = refuse_entries_of_other_kind(destination, (*place)->real, member);
            if (!fits) return fail(member_refused(member, fits.error()));
        }
        std::string_view target =
            std::string_view((*place)->real)
                .substr(std::min((*place)->real.size(), destination.native().size()));
        if (target.starts_with('/')) target.remove_prefix(1);
        // Most targets are their members' own keys, which need not be kept twice.
        const std::string_view key = member.key;
        const bool is_key =
            target == key.substr(0, key.ends_with('/') ? key.size() - 1 : key.size());
        placements.list.push_back(
            {&member, is_key ? key.substr(0, target.size()) : placements.targets.keep(target),
             reach, !(*place)->exists});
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
