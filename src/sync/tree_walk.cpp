/*
 * Lists what lies under a root directory with a stack instead of recursion: each directory still
 * to be read waits there with its path relative to the root. The first error ends the walk, and
 * the items gathered so far are dropped.
 */
#include "sync/tree_walk.hpp"

#include <system_error>
#include <utility>

#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

AppError walk_error(const fs::path& path, std::error_code code) {
    return AppError::io_message("IO error for operation on " + utf8::lossy(path.native()) + ": " +
                                AppError::io(code).detail());
}

}  // namespace

Result<std::vector<WalkedItem>> walk_below(const fs::path& root) {
    std::vector<WalkedItem> items;
    // The root starts with an empty relative path, so its child "a" is reported as "a" and a file
    // "b" in that as "a/b".
    std::vector<std::pair<fs::path, fs::path>> pending{{root, fs::path{}}};
    while (!pending.empty()) {
        auto [directory, relative] = std::move(pending.back());
        pending.pop_back();
        std::error_code code;
        fs::directory_iterator it(directory, code);
        if (code) return fail(walk_error(directory, code));
        for (; it != fs::directory_iterator(); it.increment(code)) {
            // Looks at the entry without following a link, so a link to a directory is not entered
            // and cannot lead the walk in circles.
            const fs::file_status status = it->symlink_status(code);
            if (code) return fail(walk_error(it->path(), code));
            WalkedKind kind = WalkedKind::Other;
            if (fs::is_directory(status)) kind = WalkedKind::Directory;
            if (fs::is_regular_file(status)) kind = WalkedKind::RegularFile;
            WalkedItem item{relative / it->path().filename(), it->path(), kind};
            if (kind == WalkedKind::Directory) pending.emplace_back(item.full, item.relative);
            items.push_back(std::move(item));
        }
        // A failed increment also turns the iterator into the end iterator, so only the code tells
        // a broken listing from a finished one.
        if (code) return fail(walk_error(directory, code));
    }
    return items;
}

}  // namespace vorn
