/*
 * Produces the ustar form of a directory tree, either as bytes in memory or as a running SHA-256
 * compared with a known hash. Both walk the same kind of entry list and emit header, data and zero
 * fill, then an end marker, so their layouts must change together. Packing reads a file before it
 * writes the header, while hashing must commit to the size before the data.
 */
#include "sync/save_archive.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "sync/archive_members.hpp"
#include "sync/content_hash.hpp"
#include "sync/ustar_header.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ustar::kBlockSize;

constexpr std::array<std::uint8_t, 2 * kBlockSize> kZeros{};

// Appends the file's bytes and answers how many there were.
Result<std::uint64_t> append_file(std::vector<std::uint8_t>& out, const fs::path& path) {
    auto file = open_member_file(path);
    if (!file) return fail(file.error());
    const std::size_t start = out.size();
    std::size_t filled = start;
    // One byte more than expected, so that the end shows without growing the buffer.
    out.resize(start + static_cast<std::size_t>(file->size) + 1);
    for (;;) {
        // A full buffer means the file outgrew the size seen at opening, so the room for it is at
        // least doubled. A file of 1000 bytes gets 1001, so once it is read one byte is still free
        // and the next read returns 0 without growing anything.
        if (filled == out.size())
            out.resize(out.size() + std::max<std::size_t>(filled - start, 65536));
        auto got = read_some(*file, std::span(out).subspan(filled));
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

// The buffer is filled page by page; for a large archive, huge pages turn hundreds of
// thousands of page faults into a few hundred. Only a hint: failure changes nothing.
void advise_huge_pages(const std::vector<std::uint8_t>& buffer) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (buffer.capacity() < 4 * kHugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    // Rounded inwards, so that the advice covers only whole huge pages inside the buffer: a start
    // at 3 MiB with 8 MiB of capacity gives the range from 4 to 10 MiB.
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + buffer.capacity()) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Used only to reserve, so a file whose size cannot be read is left out and the vector grows if it
// must. A directory and a 700-byte file give 1024 + 512 + 512 + 1024 = 3072.
std::size_t expected_archive_size(const std::vector<ArchiveEntry>& entries) {
    std::size_t size = kZeros.size();
    for (const ArchiveEntry& entry : entries) {
        size += kBlockSize;
        if (entry.directory) continue;
        std::error_code ignored;
        const auto file_size = fs::file_size(entry.full, ignored);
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
        auto got = read_some(file, chunk);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        total += *got;
        // Checked before hashing, so a file that keeps growing ends the loop early. The hash is
        // then incomplete, and the caller must drop it.
        if (total > file.size) return false;
        hash.update(chunk.first(*got));
    }
    if (total != file.size) return false;
    hash.update(std::span(kZeros).first(ustar::padded_size(total) - total));
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> pack_folder_archive(const fs::path& root) {
    auto entries = archive_entries(root);
    if (!entries) return fail(entries.error());
    std::vector<std::uint8_t> archive;
    archive.reserve(expected_archive_size(*entries));
    advise_huge_pages(archive);

    for (const ArchiveEntry& entry : *entries) {
        auto header = start_entry_header(entry);
        if (!header) return fail(header.error());
        // An offset rather than a pointer, because append_file may reallocate the vector before
        // the header is copied in.
        const std::size_t header_at = archive.size();
        archive.resize(header_at + kBlockSize);
        if (!entry.directory) {
            auto size = append_file(archive, entry.full);
            if (!size) return fail(size.error());
            ustar::set_size(*header, *size);
        }
        // The checksum covers the size field, so it is sealed only after the size is set.
        ustar::seal_checksum(*header);
        std::memcpy(archive.data() + header_at, header->data(), kBlockSize);
        // Padding the whole archive pads this member, since each one starts on a block boundary;
        // after a directory it adds nothing.
        archive.resize(ustar::padded_size(archive.size()), 0);
    }
    archive.insert(archive.end(), kZeros.begin(), kZeros.end());
    return archive;
}

Result<bool> still_packs_to(const fs::path& root, std::string_view archive_hash) {
    auto entries = archive_entries(root);
    if (!entries) return fail(entries.error());
    Sha256Stream hash;
    std::vector<std::uint8_t> chunk(std::size_t{1} << 20);

    for (const ArchiveEntry& entry : *entries) {
        auto header = start_entry_header(entry);
        if (!header) return fail(header.error());
        std::optional<MemberFile> file;
        if (!entry.directory) {
            auto opened = open_member_file(entry.full);
            if (!opened) return fail(opened.error());
            ustar::set_size(*header, opened->size);
            file = std::move(*opened);
        }
        ustar::seal_checksum(*header);
        hash.update(*header);
        if (file) {
            auto same_size = hash_file_data(*file, hash, chunk);
            if (!same_size) return fail(same_size.error());
            // The header already hashed holds the old size, so the answer is no rather than an
            // error.
            if (!*same_size) return false;
        }
    }
    hash.update(kZeros);
    return hash.finish_hex() == archive_hash;
}

}  // namespace vorn
