/*
 * Follows a path one name at a time, links included, and tells whether it ends at or below the
 * root. The root must already be a real path, because its own names are not looked up.
 */
#include "archive/detail/contained_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <deque>

#include "platform/paths.hpp"
#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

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
            // Applies to the place reached so far, after links. The path may leave the root on the
            // way, as only its end is checked.
            resolved = resolved.parent_path();
            continue;
        }
        if (component == "/") {
            resolved = "/";
            continue;
        }
        fs::path next = resolved / component;
        // Nothing there, or a file on the way, which the caller may replace by a directory.
        auto info = sys::lstat_if_any(next);
        if (!info) return fail(info.error());
        if (!*info || !S_ISLNK((*info)->st_mode)) {
            resolved = std::move(next);
            continue;
        }
        // The 40th link still passes and the 41st fails, which also ends a circle of links.
        if (++hops > kMaxLinkHops) {
            return fail(AppError::io_call("resolve", utf8::lossy(next.native()), ELOOP));
        }
        auto text = sys::readlink(next);
        if (!text) return fail(text.error());
        const fs::path target(std::move(*text));
        // The target goes before what is left: with "b" pending, a link to "x/y" leaves x, y, b. A
        // relative target starts at the link's directory, which resolved still holds.
        pending.insert(pending.begin(), target.begin(), target.end());
    }
    if (!at_or_below(resolved, real_root)) return std::nullopt;
    return resolved;
}

}  // namespace vorn
