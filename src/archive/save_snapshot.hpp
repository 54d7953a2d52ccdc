#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/tree_walk.hpp"
#include "error/app_error.hpp"
#include "platform/text_hash.hpp"

namespace vorn {

// How an entry of a save looked when it was seen: enough to tell later, without reading it,
// whether it is still the same file with the same size and times.
struct EntryLook {
    WalkedKind kind = WalkedKind::Other;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// What lstat(2) or fstat(2) said of an entry. A directory's look is its kind alone: its times
// move whenever anything is added in it, also by a pull's own staged files.
EntryLook look_of(const struct stat& info);
bool same_look(const EntryLook& a, const EntryLook& b);

// The entries below a save directory as they were seen, by their paths below it as the walk
// names them, the program's own temporary files left out.
class SaveSnapshot {
public:
    void add(std::string relative, const EntryLook& look);
    const EntryLook* find(std::string_view relative) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, EntryLook, TextHash, std::equal_to<>> entries_;
};

// The entries below `root` as they are now; none when `root` is not a directory.
Result<SaveSnapshot> take_snapshot(const std::filesystem::path& root);

// Whether the entry at `relative` below `root` still looks as `seen` holds it, or is still
// absent when `seen` does not hold it.
Result<bool> still_as_seen(const std::filesystem::path& root, std::string_view relative,
                           const SaveSnapshot& seen);

// What a sync answers when the save changed while it ran: the change stays, and the next sync
// takes it up.
AppError save_changed_while_syncing();

}  // namespace vorn
