#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"
#include "sync/ustar_header.hpp"

namespace vorn {

// What a packed directory's archive is made of, shared by everything that produces its bytes
// so that they all agree on the members, their order and their headers.

struct ArchiveEntry {
    std::string key;       // relative path text, a directory's "/" not included: the sort key
    std::string relative;  // the same as the system names it, below the root
    bool directory;
};

// The members of `root`'s archive in archive order; none when `root` is missing or is not a
// directory.
Result<std::vector<ArchiveEntry>> archive_entries(const std::filesystem::path& root);

// The entry's header with everything but size and checksum; fails when its path does not fit.
Result<ustar::Block> start_entry_header(const ArchiveEntry& entry);

// A file entry opened for reading (through a link), with its size when opened; only the
// number of bytes read decides what is packed.
struct MemberFile {
    UniqueFd fd;
    std::uint64_t size;
};
Result<MemberFile> open_member_file(const std::filesystem::path& path);

// read(2), retried when interrupted; 0 at the end of the file.
Result<std::size_t> read_some(const MemberFile& file, std::span<std::uint8_t> into);

}  // namespace vorn
