#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/hashed_archive.hpp"
#include "error/app_error.hpp"
#include "platform/large_buffer.hpp"

namespace vorn {

// How a pack reaches its bytes, which are the same on every route: its files read on several
// threads where the tree allows, else member by member; or on the calling thread alone, as
// when every helper is refused; or member by member whatever the tree. Tests take the last two.
enum class PackRoute : std::uint8_t { Parallel, ParallelWithoutHelpers, MemberByMember };

// The directory's contents as an uncompressed ustar archive whose bytes depend only on the
// names and contents below `root`: no times, owners or modes of the disk reach it. A root
// that is missing or not a directory gives the bare end marker. With the bytes come their
// sha256_hex, hashed while the files are still being read, how each entry looked, and the
// leftovers of a stopped sync that the archive left out.
Result<HashedArchive> pack_hashed_folder_archive(const std::filesystem::path& root,
                                                 PackRoute route = PackRoute::Parallel);

}  // namespace vorn
