/*
 * Brings a save directory in line with a staged unpack, in two calls. files_to_delete comes first:
 * it compares the directory with the snapshot, tests that the coming removals are permitted, and
 * returns the files that no member accounts for, as paths below the destination. commit_unpack
 * takes such a list and does the changing: it clears what stands in the way, makes directories,
 * renames the staged files in, and deletes last. Both measure the disk against the same
 * SaveSnapshot, and a difference ends in the error that the save changed while syncing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "archive/detail/unpack_plan.hpp"
#include "archive/save_snapshot.hpp"
#include "archive/tree_walk.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Paths below the destination, as the walk and the snapshot name them.
class BelowRoot {
public:
    explicit BelowRoot(const fs::path& root) : root_(root) {}

    const fs::path& root() const { return root_; }
    // Cuts by length alone, so `full` must lie below the root, and the root must have no trailing
    // slash: with root "/s/save", "/s/save/a/b" gives "a/b", and the root itself gives an empty
    // view. The result points into `full`, which must outlive it.
    std::string_view relative(std::string_view full) const {
        const std::size_t root_size = root_.native().size();
        return full.size() > root_size ? full.substr(root_size + 1) : std::string_view();
    }
    std::string full(std::string_view relative) const {
        return joined_path(root_.native(), relative);
    }

private:
    // Held by reference: the path given to the constructor must outlive this object.
    const fs::path& root_;
};

// Tests each proper parent of the path, never the path itself: for "a/b/c" it looks up "a" and
// then "a/b".
bool lies_in_any(std::string_view relative, const std::unordered_set<std::string_view>& trees) {
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
        if (trees.contains(relative.substr(0, slash))) return true;
    }
    return false;
}

AppError could_not_delete(const std::string& path, int error) {
    return AppError::io_message("could not delete " + utf8::lossy(path) + ": " +
                                AppError::io_errno(error).detail());
}

// Before anything is removed: every directory that something is removed from lets this process
// remove it, so that a refusal comes before the save has changed. The check of the moment is
// all there is; a refusal that shows only later still fails the unpack, naming the file.
Result<void> refuse_undeletable(const BelowRoot& below,
                                const std::vector<std::string_view>& going) {
    std::unordered_set<std::string_view> looked_at;
    for (const std::string_view relative : going) {
        const std::string_view directory = parent_of_path(relative);
        if (!looked_at.insert(directory).second) continue;
        const std::string path = below.full(directory);
        // Removing a name takes write and search permission on its directory, not on the file.
        // AT_EACCESS asks for the effective user, the one unlink is judged by; plain access would
        // ask for the real one.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            return fail(could_not_delete(below.full(relative), errno));
        }
    }
    return {};
}

// Removes an entry in a member's way, which must still be as `seen` saw it, and so must
// everything in it.
Result<void> remove_as_seen(const BelowRoot& below, std::string_view relative,
                            const SaveSnapshot& seen) {
    const std::string path = below.full(relative);
    auto same = still_as_seen(below.root(), relative, seen);
    if (!same) return fail(same.error());
    if (!*same) return fail(save_changed_while_syncing());
    const EntryLook* was = seen.find(relative);
    if (was->kind != WalkedKind::Directory) {
        if (::unlink(path.c_str()) != 0) return fail(could_not_delete(path, errno));
        return {};
    }
    auto inside = walk_below(path);
    if (!inside) return fail(inside.error());
    // The whole tree is looked at before any of it goes, so a change found deep inside leaves the
    // directory complete.
    for (const WalkedItem& item : *inside) {
        if (is_staged_leftover(item)) continue;
        const std::string item_relative = joined_path(relative, item.relative);
        auto unchanged = still_as_seen(below.root(), item_relative, seen);
        if (!unchanged) return fail(unchanged.error());
        if (!*unchanged) return fail(save_changed_while_syncing());
    }
    std::error_code code;
    fs::remove_all(path, code);
    if (code) return fail(could_not_delete(path, code.value()));
    return {};
}

// Renames a staged file over its target, which must still be as `seen` saw it: a file
// unchanged since, or nothing at all.
Result<void> rename_as_seen(StagedMember& file, const BelowRoot& below, const SaveSnapshot& seen) {
    if (!file.file) return {};
    const std::string& target = file.placement->target;
    const std::string_view relative = below.relative(target);
    // The place must be free here: either the snapshot had nothing there, or it had a directory
    // that commit_unpack has already removed. Something found there now was put there since, hence
    // EEXIST is reported as a change.
    if (file.replaces_directory || seen.find(relative) == nullptr) {
        auto renamed = file.file->commit_as_new(target);
        if (!renamed && renamed.error().os_code() == EEXIST) {
            return fail(save_changed_while_syncing());
        }
        return renamed;
    }
    auto same = still_as_seen(below.root(), relative, seen);
    if (!same) return fail(same.error());
    if (!*same) return fail(save_changed_while_syncing());
    return file.file->commit(target);
}

}  // namespace

Result<std::vector<std::string>> files_to_delete(const fs::path& destination,
                                                 const std::vector<ArchiveMember>& members,
                                                 const StagedUnpack& staged,
                                                 const SaveSnapshot& seen) {
    const BelowRoot below(destination);
    std::unordered_set<std::string_view> keys;
    for (const ArchiveMember& member : members)
        keys.insert(member.key);
    // These sets hold views, not copies: the members, the staged lists and the walked items must
    // stay alive and unmodified while they are in use.
    std::unordered_set<std::string_view> written;
    for (const StagedMember& file : staged.files)
        written.insert(below.relative(file.placement->target));
    std::unordered_set<std::string_view> made;
    for (const std::string& directory : staged.made)
        made.insert(below.relative(directory));
    std::unordered_set<std::string_view> removed;
    std::vector<std::string_view> going;
    for (const std::string& entry : staged.removals) {
        removed.insert(below.relative(entry));
        going.push_back(below.relative(entry));
    }

    auto walked = walk_below(destination);
    if (!walked) return fail(walked.error());
    std::vector<std::string> deletions;
    std::size_t matched = 0;
    for (WalkedItem& item : *walked) {
        if (is_staged_leftover(item)) continue;
        // Directories that staging made are not in the snapshot, so they are passed over before
        // the lookup and not counted as matched.
        if (item.kind == WalkedKind::Directory && made.contains(item.relative)) continue;
        const EntryLook* was = seen.find(item.relative);
        if (was == nullptr) return fail(save_changed_while_syncing());
        if (item.kind == WalkedKind::Directory) {
            // Only the kind is compared: staging adds names inside directories, which changes
            // their times.
            if (was->kind != WalkedKind::Directory) return fail(save_changed_while_syncing());
        } else {
            struct stat info {};
            if (::lstat(below.full(item.relative).c_str(), &info) != 0 ||
                !same_look(*was, look_of(info))) {
                return fail(save_changed_while_syncing());
            }
        }
        // Counts walked entries that the snapshot also holds. With 5 seen and one deleted since,
        // the walk matches 4, and the comparison after the loop fails.
        ++matched;
        // What is removed whole for a member of the other kind is not deleted file by file.
        if (removed.contains(item.relative)) continue;
        // Entries inside a removed tree join `going` too, since emptying it needs permission on
        // each directory within.
        if (!removed.empty() && lies_in_any(item.relative, removed)) {
            going.push_back(item.relative);
            continue;
        }
        if (item.kind != WalkedKind::RegularFile || written.contains(item.relative) ||
            keys.contains(clean_member_path(utf8::lossy(item.relative)))) {
            continue;
        }
        deletions.push_back(std::move(item.relative));
    }
    // Something seen is gone: the save was changed under the pull.
    if (matched != seen.size()) return fail(save_changed_while_syncing());

    // Views of the deletions are taken only now that the list has stopped growing; growth could
    // move the strings and leave the views dangling.
    going.insert(going.end(), deletions.begin(), deletions.end());
    if (auto deletable = refuse_undeletable(below, going); !deletable) {
        return fail(deletable.error());
    }
    return deletions;
}

// The order matters: removals free the names that directories and files need, directories must
// exist before files are renamed into them, and deletions wait until every rename has succeeded.
Result<void> commit_unpack(StagedUnpack& staged, const std::vector<std::string>& deletions,
                           const fs::path& destination, const SaveSnapshot& seen) {
    const BelowRoot below(destination);
    for (const std::string& entry : staged.removals) {
        if (auto removed = remove_as_seen(below, below.relative(entry), seen); !removed) {
            return removed;
        }
    }
    // mkdir makes one level only, so a parent must come before its children in this list.
    for (const std::string& directory : staged.later_directories) {
        if (::mkdir(directory.c_str(), 0777) == 0) continue;
        if (errno == EEXIST) return fail(save_changed_while_syncing());
        return fail(AppError::io_errno(errno));
    }
    auto renamed = each_file_at_once(staged.files, [&](std::size_t, StagedMember& file) {
        return rename_as_seen(file, below, seen);
    });
    if (!renamed) return renamed;
    staged.keep_directories();

    // Every deletion is tried: the save is then as near the archive as it can be made.
    std::optional<AppError> refused;
    bool changed = false;
    for (const std::string& relative : deletions) {
        auto same = still_as_seen(destination, relative, seen);
        // A file that changed, or that could not be looked at, is left in place, and the loop goes
        // on.
        if (!same || !*same) {
            changed = true;
            continue;
        }
        const std::string path = below.full(relative);
        // A file already gone is as good as deleted. Only the first refusal is kept, and it is
        // reported ahead of a change.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && !refused) {
            refused = could_not_delete(path, errno);
        }
    }
    if (refused) return fail(std::move(*refused));
    if (changed) return fail(save_changed_while_syncing());
    return {};
}

}  // namespace vorn
