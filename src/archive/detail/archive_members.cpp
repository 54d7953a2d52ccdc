/*
 * Settles which members a save's archive has, in what order, and how each is opened and described.
 * The listing comes from a walk below the root and is then sorted; its entries feed the header and
 * status functions, while files are opened separately and their status is kept for the later
 * comparison.
 */
#include "archive/detail/archive_members.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/system_calls.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) {
    return utf8::lossy(path.native());
}

}  // namespace

Result<ArchiveListing> archive_entries(const fs::path& root) {
    ArchiveListing listing;
    std::error_code code;
    // A failed look at the root also counts as no directory, so it gives an empty listing and no
    // error.
    if (!fs::is_directory(root, code)) return listing;
    auto walked = walk_below(root);
    if (!walked) return fail(walked.error());
    listing.entries.reserve(walked->size());
    for (auto& item : *walked) {
        // Tested before the name check, so a leftover with a name that is not UTF-8 does not
        // refuse the save.
        if (is_staged_leftover(item)) {
            listing.leftovers.push_back(std::move(item.relative));
            continue;
        }
        if (!utf8::is_valid(item.relative)) {
            return fail(AppError::io_message("the save holds a name that is not UTF-8: " +
                                             text_of(root / item.relative)));
        }
        listing.entries.push_back({std::move(item.relative), item.kind});
    }
    // Sorting by bytes makes the order independent of the walk and puts a directory before its
    // contents, though not always right before: "a", "a.txt", "a/b", since "." is below "/".
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.relative < b.relative; });
    return listing;
}

Result<ustar::Block> start_entry_header(const ArchiveEntry& entry) {
    if (entry.directory()) {
        return ustar::start_header(entry.relative + "/", ustar::MemberKind::Directory);
    }
    return ustar::start_header(entry.relative, ustar::MemberKind::File);
}

Result<MemberFile> open_member_file(sys::PathText path, int directory_fd) {
    auto fd = sys::open(directory_fd, path, sys::kForReading);
    if (!fd) return fail(fd.error());
    // Asked of the open descriptor, so size and status belong to the very file that will be read,
    // even if the path is replaced meanwhile.
    auto status = sys::fstat(fd->get());
    if (!status) return fail(status.error());
    // A pipe never ends and a device may never end either: only files have contents to pack.
    // A directory still goes on to the read, whose own error names it.
    if (!S_ISREG(status->st_mode) && !S_ISDIR(status->st_mode)) {
        return fail(AppError::io_message(utf8::lossy(path.c_str()) + " is not a regular file"));
    }
    const std::uint64_t size =
        S_ISREG(status->st_mode) ? static_cast<std::uint64_t>(status->st_size) : 0;
    return MemberFile{std::move(*fd), size, entry_status(*status)};
}

Result<EntryStatus> packed_entry_status(const ArchiveEntry& entry, const MemberFile* opened,
                                        int root_fd) {
    if (entry.directory()) return EntryStatus{.kind = WalkedKind::Directory};
    if (entry.kind == WalkedKind::RegularFile && opened != nullptr) return opened->status;
    // Reached by links and by files passed without an opened one. lstat describes the link itself,
    // where opened->status would describe its target.
    auto info = sys::lstat(root_fd, entry.relative);
    if (!info) return fail(info.error());
    return entry_status(*info);
}

}  // namespace vorn
