/*
 * Lists the tree below a root, then builds its archive in one buffer together with the hash and
 * the status of each entry. The parallel packer is tried first unless the route rules it out; when
 * it gives no result, the files are read one after another. Both fill the same snapshot by index,
 * which works because it holds one slot per listed entry in the listing's order. The statuses and
 * the leftovers join the result only after the bytes are complete.
 */
#include "archive/save_pack.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "archive/content_hash.hpp"
#include "archive/detail/archive_members.hpp"
#include "archive/detail/parallel_pack.hpp"
#include "archive/save_snapshot.hpp"
#include "archive/ustar_header.hpp"
#include "platform/system_calls.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ustar::kBlockSize;

// Two zero blocks, the end marker of a tar archive.
constexpr std::array<std::uint8_t, 2 * kBlockSize> kZeros{};

// Appends the file's bytes and answers how it looked when opened; the bytes read decide the
// member's size.
Result<EntryStatus> append_file(UnzeroedByteBuffer& out, const fs::path& root,
                                const ArchiveEntry& entry, int root_fd) {
    auto file = open_member_file(root / entry.relative);
    if (!file) return fail(file.error());
    // Taken before the first read, so that a write during the reading shows later as a difference
    // from this status.
    auto status = packed_entry_status(entry, &*file, root_fd);
    if (!status) return fail(status.error());
    const std::size_t start = out.size();
    std::size_t filled = start;
    // One byte more than expected, so that the end shows without growing the buffer.
    out.resize(start + static_cast<std::size_t>(file->size) + 1);
    // A file of 1000 bytes gets room for 1001: once the 1000 are read, a read into the last byte
    // returns 0 and ends the loop. Without that byte the room would be empty and a file that had
    // grown could not be told from one at its end.
    for (;;) {
        // The file is longer than it was when opened. The room grows by what was read of this file
        // so far, at least 64 KiB, so a fast-growing file needs few reallocations.
        if (filled == out.size())
            out.resize(out.size() + std::max<std::size_t>(filled - start, 65536));
        auto got =
            sys::read(file->fd.get(), std::as_writable_bytes(std::span(out).subspan(filled)));
        if (!got) {
            out.resize(start);
            return fail(got.error());
        }
        if (*got == 0) break;
        filled += *got;
    }
    out.resize(filled);
    return *status;
}

// Only an estimate for reserving: a file whose size cannot be had counts as its header alone, and
// a wrong total costs a reallocation, not wrong bytes. A directory and a 700-byte file give 1024 +
// 512 + 512 + 1024 = 3072.
std::size_t expected_archive_size(const fs::path& root, const std::vector<ArchiveEntry>& entries) {
    std::size_t size = kZeros.size();
    for (const ArchiveEntry& entry : entries) {
        size += kBlockSize;
        if (entry.directory()) continue;
        std::error_code ignored;
        const auto file_size = fs::file_size(root / entry.relative, ignored);
        if (!ignored) size += ustar::padded_size(file_size);
    }
    return size;
}

// Member after member, each file read to its end whatever size it had when listed: the
// definition of the bytes, which the parallel packing only reaches sooner.
Result<UnzeroedByteBuffer> pack_one_by_one(const fs::path& root,
                                           const std::vector<ArchiveEntry>& entries,
                                           SaveSnapshot& seen) {
    // Only links are looked at through it, so a root without entries needs none.
    UniqueFd root_fd;
    // A missing root lists no entries and must still give the bare end marker, so opening it here
    // regardless would turn that case into an error.
    if (!entries.empty()) {
        auto opened = sys::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!opened) return fail(opened.error());
        root_fd = std::move(*opened);
    }
    UnzeroedByteBuffer archive;
    archive.reserve(expected_archive_size(root, entries));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ArchiveEntry& entry = entries[i];
        auto header = start_entry_header(entry);
        if (!header) return fail(header.error());
        // Kept as an offset, not a pointer, because appending the file may move the buffer. The
        // block is left open until the size is known.
        const std::size_t header_at = archive.size();
        archive.resize(header_at + kBlockSize);
        if (entry.directory()) {
            seen.set_status(i, EntryStatus{.kind = WalkedKind::Directory});
        } else {
            auto status = append_file(archive, root, entry, root_fd.get());
            if (!status) return fail(status.error());
            seen.set_status(i, *status);
            // Must be computed before the padding is added: the header records the bytes really
            // read, not the size seen at opening.
            ustar::set_size(*header, archive.size() - header_at - kBlockSize);
        }
        // The checksum covers the size field, so it is sealed after the size is set.
        ustar::seal_checksum(*header);
        std::memcpy(archive.data() + header_at, header->data(), kBlockSize);
        // Each member starts on a block boundary, so padding the whole archive pads this member:
        // 512 + 700 = 1212 bytes become 1536.
        archive.resize(ustar::padded_size(archive.size()), 0);
    }
    archive.insert(archive.end(), kZeros.begin(), kZeros.end());
    return archive;
}

}  // namespace

Result<HashedArchive> pack_hashed_folder_archive(const fs::path& root, PackRoute route) {
    auto listing = archive_entries(root);
    if (!listing) return fail(listing.error());
    const std::vector<ArchiveEntry>& entries = listing->entries;
    std::optional<HashedArchive> packed;
    SaveSnapshot seen;
    // The whole archive is held in memory, and a save may hold more than that.
    try {
        // Every slot exists before any file is read, since set_status only writes to existing
        // ones; threads can then fill different slots without the list moving under them.
        std::size_t path_bytes = 0;
        for (const ArchiveEntry& entry : entries)
            path_bytes += entry.relative.size();
        seen.reserve(entries.size(), path_bytes);
        for (const ArchiveEntry& entry : entries)
            seen.add(entry.relative, {});
        if (route != PackRoute::MemberByMember) {
            const Helpers helpers =
                route == PackRoute::Parallel ? Helpers::AsBudgeted : Helpers::NoneStarted;
            packed = pack_in_parallel(root, entries, seen, helpers);
        }
        // Reached on the member-by-member route or when the parallel packer declined. Every status
        // is set anew here, so none from an earlier attempt remains.
        if (!packed) {
            auto bytes = pack_one_by_one(root, entries, seen);
            if (!bytes) return fail(bytes.error());
            std::string hash = sha256_hex(*bytes);
            packed = HashedArchive{std::move(*bytes), std::move(hash), {}, {}};
        }
    } catch (const std::bad_alloc&) {
        return fail(AppError::io_message("the save is too large to hold in memory"));
    }
    packed->seen = std::move(seen);
    packed->leftovers = std::move(listing->leftovers);
    return std::move(*packed);
}

}  // namespace vorn
