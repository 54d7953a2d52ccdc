#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/large_buffer.hpp"
#include "sync/archive_pack.hpp"

namespace vorn {

// The directory's contents as an uncompressed ustar archive whose bytes depend only on the
// names and contents below `root`: no times, owners or modes of the disk reach it. A root
// that is missing or not a directory gives the bare end marker.
Result<ByteBuffer> pack_folder_archive(const std::filesystem::path& root);

// The same archive with its sha256_hex, hashed while its files are still being read, and the
// leftovers of a stopped sync that it left out.
Result<HashedArchive> pack_hashed_folder_archive(const std::filesystem::path& root);

// Whether packing `root` now gives the archive whose sha256_hex is `archive_hash`. The same
// bytes are hashed as they are made instead of being held, so a large save costs no second
// archive in memory.
Result<bool> still_packs_to(const std::filesystem::path& root, std::string_view archive_hash);

// Writes the archive's members below `destination`, then deletes the plain files there that
// the archive does not hold. The whole archive is checked first, and every member's place
// (none may lie outside the destination through an existing link), so that a bad archive
// changes nothing. Each file is written whole beside its target and renamed over it; an entry
// of the other kind (a directory where the archive holds a file, or the reverse) is replaced.
// Nothing is deleted after a failure.
Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& destination);

}  // namespace vorn
