#include "archive/detail/parallel_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "archive/content_hash.hpp"
#include "archive/ustar_header.hpp"
#include "platform/chunk_board.hpp"
#include "platform/system_calls.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ustar::kBlockSize;

constexpr std::size_t kEndMarkerSize = 2 * kBlockSize;
// Small enough that the hash follows the readers closely, large enough that handing chunks
// out costs nothing.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kStatChunkEntries = 256;

// Where a member's header goes in the buffer, its data following.
struct MemberPlace {
    std::size_t header_at = 0;
    std::uint64_t size = 0;  // a file's size when it was looked at
};

// Every member's place and the run of members of each chunk.
struct Layout {
    std::vector<MemberPlace> members;
    std::vector<std::size_t> chunk_starts;  // index of each chunk's first member, then the end
    std::size_t end_marker_at = 0;
};

// Every file's size, looked up through links as reading does; none when one is not a plain
// file or cannot be looked at.
std::optional<std::vector<std::uint64_t>> file_sizes(int root_fd,
                                                     const std::vector<ArchiveEntry>& entries,
                                                     Helpers helpers) {
    std::vector<std::uint64_t> sizes(entries.size(), 0);
    const bool all_files = work_all_in_chunks(
        entries.size(), kStatChunkEntries,
        [&](std::size_t i) {
            if (entries[i].directory()) return true;
            auto info = sys::stat(root_fd, entries[i].relative);
            if (!info || !S_ISREG(info->st_mode)) return false;
            sizes[i] = static_cast<std::uint64_t>(info->st_size);
            return true;
        },
        helpers);
    if (!all_files) return std::nullopt;
    return sizes;
}

Layout lay_out(const std::vector<ArchiveEntry>& entries, const std::vector<std::uint64_t>& sizes) {
    Layout layout;
    layout.members.resize(entries.size());
    std::size_t at = 0;
    std::size_t chunk_bytes = kChunkBytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (chunk_bytes >= kChunkBytes) {
            layout.chunk_starts.push_back(i);
            chunk_bytes = 0;
        }
        const std::size_t member_size =
            kBlockSize + static_cast<std::size_t>(ustar::padded_size(sizes[i]));
        layout.members[i] = {at, sizes[i]};
        at += member_size;
        chunk_bytes += member_size;
    }
    layout.chunk_starts.push_back(entries.size());
    layout.end_marker_at = at;
    return layout;
}

// Reads the whole file into `into`, which has the size it had when looked at, and answers how
// it looked when opened; none when it is no longer a plain file of that size. A read that
// returns less than asked for ends the file, so that a file costs one read.
std::optional<EntryStatus> read_exactly(int root_fd, const ArchiveEntry& entry,
                                        std::span<std::uint8_t> into) {
    auto file = open_member_file(entry.relative, root_fd);
    if (!file || file->size != into.size()) return std::nullopt;
    auto status = packed_entry_status(entry, &*file, root_fd);
    if (!status) return std::nullopt;
    std::size_t filled = 0;
    std::uint8_t beyond = 0;  // a byte past the expected end shows that the file grew
    for (;;) {
        const iovec parts[2] = {{into.data() + filled, into.size() - filled}, {&beyond, 1}};
        auto got = sys::readv(file->fd.get(), parts);
        if (!got || (*got == 0 && filled != into.size())) return std::nullopt;
        if (*got == 0) return *status;
        filled += *got;
        if (filled > into.size()) return std::nullopt;
        if (filled == into.size()) return *status;
    }
}

class ParallelPacker {
public:
    ParallelPacker(int root_fd, const std::vector<ArchiveEntry>& entries, const Layout& layout,
                   UnzeroedByteBuffer& archive, SaveSnapshot& seen)
        : root_fd_(root_fd), entries_(entries), layout_(layout), archive_(archive), seen_(seen) {}

    bool pack_chunk(std::size_t chunk) {
        for (std::size_t i = layout_.chunk_starts[chunk]; i < layout_.chunk_starts[chunk + 1];
             ++i) {
            if (!pack_member(i)) return false;
        }
        return true;
    }

    std::span<const std::uint8_t> chunk_bytes(std::size_t chunk) const {
        const std::size_t next = layout_.chunk_starts[chunk + 1];
        const std::size_t from = layout_.members[layout_.chunk_starts[chunk]].header_at;
        const std::size_t to =
            next < entries_.size() ? layout_.members[next].header_at : layout_.end_marker_at;
        return std::span(archive_).subspan(from, to - from);
    }

private:
    bool pack_member(std::size_t i) {
        const ArchiveEntry& entry = entries_[i];
        const MemberPlace& member = layout_.members[i];
        auto header = start_entry_header(entry);
        if (!header) return false;
        if (entry.directory()) {
            seen_.set_status(i, EntryStatus{.kind = WalkedKind::Directory});
        } else {
            const std::size_t data_at = member.header_at + kBlockSize;
            const auto size = static_cast<std::size_t>(member.size);
            auto status = read_exactly(root_fd_, entry, std::span(archive_).subspan(data_at, size));
            if (!status) return false;
            seen_.set_status(i, *status);
            const std::size_t fill = static_cast<std::size_t>(ustar::padded_size(size)) - size;
            std::memset(archive_.data() + data_at + size, 0, fill);
            ustar::set_size(*header, member.size);
        }
        ustar::seal_checksum(*header);
        std::memcpy(archive_.data() + member.header_at, header->data(), kBlockSize);
        return true;
    }

    int root_fd_;
    const std::vector<ArchiveEntry>& entries_;
    const Layout& layout_;
    UnzeroedByteBuffer& archive_;
    SaveSnapshot& seen_;
};

}  // namespace

std::optional<HashedArchive> pack_in_parallel(const fs::path& root,
                                              const std::vector<ArchiveEntry>& entries,
                                              SaveSnapshot& seen, Helpers helpers) {
    if (entries.empty()) return std::nullopt;
    auto opened = sys::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!opened) return std::nullopt;
    const UniqueFd root_fd = std::move(*opened);
    const auto sizes = file_sizes(root_fd.get(), entries, helpers);
    if (!sizes) return std::nullopt;
    const Layout layout = lay_out(entries, *sizes);

    HashedArchive packed;
    packed.bytes.resize(layout.end_marker_at + kEndMarkerSize);
    std::memset(packed.bytes.data() + layout.end_marker_at, 0, kEndMarkerSize);
    ParallelPacker packer(root_fd.get(), entries, layout, packed.bytes, seen);
    ChunkBoard board(layout.chunk_starts.size() - 1);
    auto work = [&](std::size_t chunk) { return packer.pack_chunk(chunk); };
    auto helper = [&] { work_chunks(board, work); };
    HelperThreads threads(helper_count(board.size()), helper, helpers);
    // This thread hashes the chunks in order, and packs the next one itself when no helper has
    // taken it yet.
    Sha256Stream stream;
    for (std::size_t chunk = 0; chunk < board.size(); ++chunk) {
        if (board.claim_exactly(chunk)) work_chunk(board, work, chunk);
        if (!board.wait_for(chunk)) break;
        stream.update(packer.chunk_bytes(chunk));
    }
    threads.join();
    stream.update(std::span(packed.bytes).last(kEndMarkerSize));
    packed.hash = stream.finish_hex();
    if (board.failed()) return std::nullopt;
    return packed;
}

}  // namespace vorn
