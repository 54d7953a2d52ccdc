#include "archive/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/paths.hpp"
#include "platform/staged_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

AppError walk_error(const fs::path& path, int error) {
    return AppError::io_message("IO error for operation on " + utf8::lossy(path.native()) + ": " +
                                AppError::io_errno(error).detail());
}

WalkedKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return WalkedKind::Directory;
    if (S_ISREG(mode)) return WalkedKind::RegularFile;
    return WalkedKind::Other;
}

// The listing's own type where the file system gives one, so that most items cost no stat.
Result<WalkedKind> kind_of(DIR* dir, const dirent& entry, const fs::path& directory) {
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
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(walk_error(directory / entry.d_name, errno));
    }
    return kind_of_mode(info.st_mode);
}

// The root is followed when it is a link; a directory below it that has become a link since
// it was listed is not.
Result<DirHandle> open_directory(const fs::path& directory, bool is_root) {
    const int no_follow = is_root ? 0 : O_NOFOLLOW;
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
    if (fd.get() < 0) return fail(walk_error(directory, errno));
    DirHandle dir(::fdopendir(fd.get()));
    if (!dir) return fail(walk_error(directory, errno));
    (void)fd.release();  // now the listing's own
    return dir;
}

}  // namespace

bool is_staged_leftover(const WalkedItem& item) {
    if (item.kind == WalkedKind::Other) return false;
    const std::size_t slash = item.relative.rfind('/');
    return is_staged_file_name(
        std::string_view(item.relative).substr(slash == std::string::npos ? 0 : slash + 1));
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
        auto dir = open_directory(directory, std::exchange(is_root, false));
        if (!dir) return fail(dir.error());
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir->get());
            if (entry == nullptr) break;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            auto kind = kind_of(dir->get(), *entry, directory);
            if (!kind) return fail(kind.error());
            WalkedItem item{joined_path(relative, name), *kind};
            if (item.kind == WalkedKind::Directory && !is_staged_leftover(item)) {
                pending.push_back(item.relative);
            }
            if (auto visited = visit(item); !visited) return visited;
        }
        if (errno != 0) return fail(walk_error(directory, errno));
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
