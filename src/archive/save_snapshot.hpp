#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tree_walk.hpp"
#include "error/app_error.hpp"

namespace vorn {

// How an entry of a save looked when it was seen: enough to tell later, without reading it,
// whether it is still the same file with the same size and times.
struct EntryStatus {
    WalkedKind kind = WalkedKind::Other;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
};

// A file time as a status holds it.
std::int64_t nanoseconds(const timespec& time);

// What lstat(2) or fstat(2) said of an entry. A directory's status is its kind alone: its times
// move whenever anything is added in it, also by a pull's own staged files.
EntryStatus entry_status(const struct stat& info);
// Same file, size and times.
bool same_status(const EntryStatus& a, const EntryStatus& b);
// Same file, size and modification time: renaming a file changes its change time, but what it
// holds changes its modification time.
bool same_content_status(const EntryStatus& a, const EntryStatus& b);

// The entries below a save directory as they were seen, by their paths below it as the walk
// names them, the program's own temporary files left out. Kept compact and sorted, since a
// sync holds one for every entry of a save while it downloads.
class SaveSnapshot {
public:
    // Room for `count` entries whose paths take `path_bytes` in all, so that none is copied as
    // the snapshot grows.
    void reserve(std::size_t count, std::size_t path_bytes);
    // Entries are added in ascending byte order of their paths, as an archive lists them.
    void add(std::string_view relative, const EntryStatus& status);
    // Sets the status of the entry added `index`-th, as several threads reading entries do.
    void set_status(std::size_t index, const EntryStatus& status) {
        entries_[index].status = status;
    }
    const EntryStatus* find(std::string_view relative) const;
    std::size_t size() const { return entries_.size(); }
    // The path of the entry added `index`-th.
    std::string_view path_at(std::size_t index) const { return name_of(entries_[index]); }
    // How many entries lie below the directory at `relative`.
    std::size_t count_below(std::string_view relative) const;

private:
    struct Entry {
        std::uint32_t name_at;
        std::uint32_t name_size;
        EntryStatus status;
    };
    std::string_view name_of(const Entry& entry) const {
        return std::string_view(names_).substr(entry.name_at, entry.name_size);
    }
    // The first entry whose path is not below `relative` in byte order.
    std::vector<Entry>::const_iterator first_from(std::string_view relative) const;

    std::string names_;
    std::vector<Entry> entries_;
};

// What a sync answers when an entry of the save (its full path) changed while the sync was
// `doing` it ("synced", "replaced", ...): the change stays, and the next sync takes it up.
AppError changed_while_syncing(std::string_view entry, std::string_view doing);

}  // namespace vorn
