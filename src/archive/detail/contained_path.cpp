#include "archive/detail/contained_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <system_error>

#include "platform/paths.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The system's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

}  // namespace

Result<std::optional<fs::path>> resolve_below(const fs::path& real_root, const fs::path& relative) {
    std::deque<fs::path> pending(relative.begin(), relative.end());
    fs::path resolved = real_root;
    int hops = 0;
    while (!pending.empty()) {
        const fs::path component = std::move(pending.front());
        pending.pop_front();
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        if (component == "/") {
            resolved = "/";
            continue;
        }
        fs::path next = resolved / component;
        struct stat info {};
        if (::lstat(next.c_str(), &info) != 0) {
            // ENOTDIR: a file on the way, which the caller may replace by a directory.
            if (errno != ENOENT && errno != ENOTDIR) return fail(AppError::io_errno(errno));
            resolved = std::move(next);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = std::move(next);
            continue;
        }
        if (++hops > kMaxLinkHops) return fail(AppError::io_errno(ELOOP));
        std::error_code code;
        const fs::path target = fs::read_symlink(next, code);
        if (code) return fail(AppError::io(code));
        pending.insert(pending.begin(), target.begin(), target.end());
    }
    if (!at_or_below(resolved, real_root)) return std::nullopt;
    return resolved;
}

}  // namespace vorn
