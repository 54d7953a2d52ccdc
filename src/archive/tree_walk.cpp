#include "archive/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>
#include <utility>

#include "platform/paths.hpp"
#include "platform/staged_file.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The walker's own wording, which names the entry; the system's text follows.
AppError walk_error(const fs::path& path, const AppError& reason) {
    return AppError::io_message("IO error for operation on " + utf8::lossy(path.native()) + ": " +
                                reason.system_text());
}

WalkedKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return WalkedKind::Directory;
    if (S_ISREG(mode)) return WalkedKind::RegularFile;
    return WalkedKind::Other;
}

// The listing's own type where the file system gives one, so that most items cost no stat.
Result<WalkedKind> kind_of(const sys::DirectoryListing& listing, const dirent& entry,
                           const fs::path& directory) {
    switch (entry.d_type) {
        case DT_DIR:
            return WalkedKind::Directory;
        case DT_REG:
            return WalkedKind::RegularFile;
        case DT_UNKNOWN:
            break;
        default:
            return WalkedKind::Other;
    }
    auto info = sys::lstat(listing.fd(), entry.d_name);
    if (!info) return fail(walk_error(directory / entry.d_name, info.error()));
    return kind_of_mode(info->st_mode);
}

}  // namespace

bool is_staged_leftover(const WalkedItem& item) {
    if (item.kind == WalkedKind::Other) return false;
    return is_staged_file_name(last_name_of_path(item.relative));
}

Result<void> visit_below(const fs::path& root,
                         const std::function<Result<void>(WalkedItem&)>& visit) {
    // Directories wait as names, not open handles: a deep tree must not run out of them.
    std::vector<std::string> pending{std::string()};
    bool is_root = true;
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        const fs::path directory = relative.empty() ? root : root / relative;
        // The root is followed when it is a link; a directory below it that has become a link
        // since it was listed is not.
        const int no_follow = std::exchange(is_root, false) ? 0 : O_NOFOLLOW;
        auto listing = sys::DirectoryListing::open(directory, no_follow);
        if (!listing) return fail(walk_error(directory, listing.error()));
        for (;;) {
            auto entry = listing->next();
            if (!entry) return fail(walk_error(directory, entry.error()));
            if (*entry == nullptr) break;
            const std::string_view name((*entry)->d_name);
            auto kind = kind_of(*listing, **entry, directory);
            if (!kind) return fail(kind.error());
            WalkedItem item{joined_path(relative, name), *kind};
            if (item.kind == WalkedKind::Directory && !is_staged_leftover(item)) {
                pending.push_back(item.relative);
            }
            if (auto visited = visit(item); !visited) return visited;
        }
    }
    return {};
}

Result<std::vector<WalkedItem>> walk_below(const fs::path& root) {
    std::vector<WalkedItem> items;
    auto walked = visit_below(root, [&](WalkedItem& item) -> Result<void> {
        items.push_back(std::move(item));
        return {};
    });
    if (!walked) return fail(walked.error());
    return items;
}

}  // namespace vorn
