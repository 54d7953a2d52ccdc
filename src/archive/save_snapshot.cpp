#include "archive/save_snapshot.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

namespace vorn {
namespace {

namespace fs = std::filesystem;

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

EntryLook look_of(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return {.kind = WalkedKind::Directory};
    return {.kind = S_ISREG(info.st_mode) ? WalkedKind::RegularFile : WalkedKind::Other,
            .device = info.st_dev,
            .inode = info.st_ino,
            .size = info.st_size,
            .modified = info.st_mtim,
            .changed = info.st_ctim};
}

bool same_look(const EntryLook& a, const EntryLook& b) {
    return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

void SaveSnapshot::add(std::string relative, const EntryLook& look) {
    entries_.insert_or_assign(std::move(relative), look);
}

const EntryLook* SaveSnapshot::find(std::string_view relative) const {
    const auto found = entries_.find(relative);
    return found == entries_.end() ? nullptr : &found->second;
}

Result<SaveSnapshot> take_snapshot(const fs::path& root) {
    SaveSnapshot snapshot;
    std::error_code code;
    if (!fs::is_directory(root, code)) return snapshot;
    auto walked = walk_below(root);
    if (!walked) return fail(walked.error());
    for (WalkedItem& item : *walked) {
        if (is_staged_leftover(item)) continue;
        struct stat info {};
        if (::lstat((root / item.relative).c_str(), &info) != 0) {
            return fail(AppError::io_errno(errno));
        }
        snapshot.add(std::move(item.relative), look_of(info));
    }
    return snapshot;
}

Result<bool> still_as_seen(const fs::path& root, std::string_view relative,
                           const SaveSnapshot& seen) {
    const EntryLook* was = seen.find(relative);
    struct stat info {};
    if (::lstat((root / relative).c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return fail(AppError::io_errno(errno));
        return was == nullptr;
    }
    return was != nullptr && same_look(*was, look_of(info));
}

AppError save_changed_while_syncing() {
    return AppError::io_message("the save changed while it was being synced; sync again");
}

}  // namespace vorn
