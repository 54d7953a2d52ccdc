/*
 * Records how entries looked and answers later whether they still look so. All paths sit end to
 * end in one string, and each entry keeps an offset and a length into it beside its status.
 * Lookups are binary searches, so they depend on entries having been added in ascending byte
 * order.
 */
#include "archive/save_snapshot.hpp"

#include <algorithm>

namespace vorn {

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

EntryStatus entry_status(const struct stat& info) {
    // The other fields stay zero, so any two directories compare as the same.
    if (S_ISDIR(info.st_mode)) return {.kind = WalkedKind::Directory};
    return {.kind = S_ISREG(info.st_mode) ? WalkedKind::RegularFile : WalkedKind::Other,
            .device = info.st_dev,
            .inode = info.st_ino,
            .size = info.st_size,
            .modified_ns = nanoseconds(info.st_mtim),
            .changed_ns = nanoseconds(info.st_ctim)};
}

bool same_content_status(const EntryStatus& a, const EntryStatus& b) {
    return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
}

bool same_status(const EntryStatus& a, const EntryStatus& b) {
    return same_content_status(a, b) && a.changed_ns == b.changed_ns;
}

void SaveSnapshot::reserve(std::size_t count, std::size_t path_bytes) {
    entries_.reserve(count);
    names_.reserve(path_bytes);
}

void SaveSnapshot::add(std::string_view relative, const EntryStatus& status) {
    // The offset is the length of the names before this one is appended, so the append must come
    // second: after "a", the entry "a/b" starts at 1.
    entries_.push_back({static_cast<std::uint32_t>(names_.size()),
                        static_cast<std::uint32_t>(relative.size()), status});
    names_.append(relative);
}

std::vector<SaveSnapshot::Entry>::const_iterator SaveSnapshot::first_from(
    std::string_view relative) const {
    return std::lower_bound(
        entries_.begin(), entries_.end(), relative,
        [&](const Entry& entry, std::string_view key) { return name_of(entry) < key; });
}

const EntryStatus* SaveSnapshot::find(std::string_view relative) const {
    const auto found = first_from(relative);
    // The search gives the first path not less than the key, which may be a different, later one.
    if (found == entries_.end() || name_of(*found) != relative) return nullptr;
    return &found->status;
}

std::size_t SaveSnapshot::count_below(std::string_view relative) const {
    // The slash keeps out the directory itself and its look-alikes: among "a", "a.txt", "a/b",
    // "a/c" and "ab", the count below "a" is 2. Paths sharing a prefix are adjacent in byte order,
    // so the first one without it ends the run.
    const std::string prefix = std::string(relative) + '/';
    const auto first = first_from(prefix);
    const auto end = std::find_if(first, entries_.end(), [&](const Entry& entry) {
        return !name_of(entry).starts_with(prefix);
    });
    return static_cast<std::size_t>(end - first);
}

AppError changed_while_syncing(std::string_view entry, std::string_view doing) {
    return AppError::io_message(std::string(entry) + " changed while it was being " +
                                std::string(doing) + "; sync again");
}

}  // namespace vorn
