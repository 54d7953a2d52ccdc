#include "archive/save_archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
#include "platform/file_io.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ustar::kBlockSize;

constexpr std::array<std::uint8_t, 2 * kBlockSize> kZeros{};

// Appends the file's bytes and answers how many there were.
Result<std::uint64_t> append_file(UnzeroedByteBuffer& out, const fs::path& path) {
    auto file = open_member_file(path);
    if (!file) return fail(file.error());
    const std::size_t start = out.size();
    std::size_t filled = start;
    // One byte more than expected, so that the end shows without growing the buffer.
    out.resize(start + static_cast<std::size_t>(file->size) + 1);
    for (;;) {
        if (filled == out.size())
            out.resize(out.size() + std::max<std::size_t>(filled - start, 65536));
        auto got =
            read_some(file->fd.get(), std::as_writable_bytes(std::span(out).subspan(filled)));
        if (!got) {
            out.resize(start);
            return fail(got.error());
        }
        if (*got == 0) break;
        filled += *got;
    }
    out.resize(filled);
    return filled - start;
}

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

// Feeds the file's data and its zero fill to `hash`; false when the file no longer has the
// size its header was given, as when it is being written meanwhile.
Result<bool> hash_file_data(const MemberFile& file, Sha256Stream& hash,
                            std::span<std::uint8_t> chunk) {
    std::uint64_t total = 0;
    for (;;) {
        auto got = read_some(file.fd.get(), std::as_writable_bytes(chunk));
        if (!got) return fail(got.error());
        if (*got == 0) break;
        total += *got;
        if (total > file.size) return false;
        hash.update(chunk.first(*got));
    }
    if (total != file.size) return false;
    hash.update(std::span(kZeros).first(ustar::padded_size(total) - total));
    return true;
}

// Member after member, each file read to its end whatever size it had when listed: the
// definition of the bytes, which the parallel packing only reaches sooner.
Result<UnzeroedByteBuffer> pack_one_by_one(const fs::path& root,
                                           const std::vector<ArchiveEntry>& entries) {
    UnzeroedByteBuffer archive;
    archive.reserve(expected_archive_size(root, entries));
    for (const ArchiveEntry& entry : entries) {
        auto header = start_entry_header(entry);
        if (!header) return fail(header.error());
        const std::size_t header_at = archive.size();
        archive.resize(header_at + kBlockSize);
        if (!entry.directory()) {
            auto size = append_file(archive, root / entry.relative);
            if (!size) return fail(size.error());
            ustar::set_size(*header, *size);
        }
        ustar::seal_checksum(*header);
        std::memcpy(archive.data() + header_at, header->data(), kBlockSize);
        archive.resize(ustar::padded_size(archive.size()), 0);
    }
    archive.insert(archive.end(), kZeros.begin(), kZeros.end());
    return archive;
}

// The file's look as fstat(2) gives it.
Result<EntryLook> look_at_open(const MemberFile& file) {
    auto status = status_of(file.fd.get());
    if (!status) return fail(status.error());
    return look_of(*status);
}

}  // namespace

Result<HashedArchive> pack_hashed_folder_archive(const fs::path& root, PackRoute route) {
    auto listing = archive_entries(root);
    if (!listing) return fail(listing.error());
    const std::vector<ArchiveEntry>& entries = listing->entries;
    std::optional<HashedArchive> packed;
    // The whole archive is held in memory, and a save may hold more than that.
    try {
        if (route != PackRoute::MemberByMember) {
            const Helpers helpers =
                route == PackRoute::Parallel ? Helpers::AsBudgeted : Helpers::NoneStarted;
            packed = pack_in_parallel(root, entries, helpers);
        }
        if (!packed) {
            auto bytes = pack_one_by_one(root, entries);
            if (!bytes) return fail(bytes.error());
            std::string hash = sha256_hex(*bytes);
            packed = HashedArchive{std::move(*bytes), std::move(hash), {}};
        }
    } catch (const std::bad_alloc&) {
        return fail(AppError::io_message("the save is too large to hold in memory"));
    }
    packed->leftovers = std::move(listing->leftovers);
    return std::move(*packed);
}

Result<std::optional<SaveSnapshot>> snapshot_if_packs_to(const fs::path& root,
                                                         std::string_view archive_hash) {
    auto listing = archive_entries(root);
    if (!listing) return fail(listing.error());
    SaveSnapshot snapshot;
    Sha256Stream hash;
    std::vector<std::uint8_t> chunk(std::size_t{1} << 20);

    for (const ArchiveEntry& entry : listing->entries) {
        auto header = start_entry_header(entry);
        if (!header) return fail(header.error());
        if (entry.directory()) {
            snapshot.add(entry.relative, EntryLook{.kind = WalkedKind::Directory});
            ustar::seal_checksum(*header);
            hash.update(*header);
            continue;
        }
        const fs::path path = root / entry.relative;
        if (entry.kind != WalkedKind::RegularFile) {
            // What is seen of a link is the link itself; its target is seen on its own.
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) return fail(AppError::io_errno(errno));
            snapshot.add(entry.relative, look_of(info));
        }
        auto file = open_member_file(path);
        if (!file) return fail(file.error());
        auto before = look_at_open(*file);
        if (!before) return fail(before.error());
        ustar::set_size(*header, file->size);
        ustar::seal_checksum(*header);
        hash.update(*header);
        auto same_size = hash_file_data(*file, hash, chunk);
        if (!same_size) return fail(same_size.error());
        if (!*same_size) return std::nullopt;
        // A write while the file was being read may have kept its size.
        auto after = look_at_open(*file);
        if (!after) return fail(after.error());
        if (!same_look(*before, *after)) return std::nullopt;
        if (entry.kind == WalkedKind::RegularFile) snapshot.add(entry.relative, *after);
    }
    hash.update(kZeros);
    if (hash.finish_hex() != archive_hash) return std::nullopt;
    return snapshot;
}

}  // namespace vorn
