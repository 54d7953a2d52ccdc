#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/save_snapshot.hpp"
#include "archive/tree_walk.hpp"
#include "archive/ustar_header.hpp"
#include "error/app_error.hpp"
#include "platform/system_calls.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

// What a packed directory's archive is made of, shared by everything that produces its bytes
// so that they all agree on the members, their order and their headers.

struct ArchiveEntry {
    // The path below the root as the system names it, which is also the stored path (without a
    // directory's "/") and the sort key: only names that are UTF-8 are packed.
    std::string relative;
    WalkedKind kind;  // as the entry itself is; a link is packed as the file it leads to
    bool directory() const { return kind == WalkedKind::Directory; }
};

struct ArchiveListing {
    std::vector<ArchiveEntry> entries;  // in archive order
    // Files that the program was writing when it was stopped, left out of the archive.
    std::vector<std::string> leftovers;
};

// The members of `root`'s archive; none when `root` is missing or is not a directory. A name
// that is not UTF-8 is refused: its text could stand for another name.
Result<ArchiveListing> archive_entries(const std::filesystem::path& root);

// The entry's header with everything but size and checksum; fails when its path does not fit.
Result<ustar::Block> start_entry_header(const ArchiveEntry& entry);

// A file entry opened for reading (through a link), with its size and status when opened, before
// anything is read: a write while it is read then shows as a later change. Only the number of
// bytes read decides what is packed. Every route that packs opens its files here.
struct MemberFile {
    UniqueFd fd;
    std::uint64_t size;
    EntryStatus status;
};
// A relative `path` starts at `directory_fd` when one is given.
Result<MemberFile> open_member_file(sys::PathText path, int directory_fd = AT_FDCWD);

// How the entry is as the check before a pull will see it: a file as it was opened, a link as
// itself (what it leads to is seen on its own when it lies in the save), a directory by its kind.
Result<EntryStatus> packed_entry_status(const ArchiveEntry& entry, const MemberFile* opened,
                                        int root_fd);

}  // namespace vorn
