#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/save_snapshot.hpp"
#include "error/app_error.hpp"
#include "platform/large_buffer.hpp"

namespace vorn {

struct HashedArchive {
    UnzeroedByteBuffer bytes;
    std::string hash;  // sha256_hex of bytes
    // The program's own temporary files found below the root and left out, by their paths
    // below it.
    std::vector<std::string> leftovers;
};

// How a pack reaches its bytes, which are the same on every route: its files read on several
// threads where the tree allows, else member by member; or on the calling thread alone, as
// when every helper is refused; or member by member whatever the tree. Tests take the last two.
enum class PackRoute : std::uint8_t { Parallel, ParallelWithoutHelpers, MemberByMember };

// The directory's contents as an uncompressed ustar archive whose bytes depend only on the
// names and contents below `root`: no times, owners or modes of the disk reach it. A root
// that is missing or not a directory gives the bare end marker. With the bytes come their
// sha256_hex, hashed while the files are still being read, and the leftovers of a stopped
// sync that the archive left out.
Result<HashedArchive> pack_hashed_folder_archive(const std::filesystem::path& root,
                                                 PackRoute route = PackRoute::Parallel);

// What `root` looks like, entry by entry, when packing it now gives the archive whose
// sha256_hex is `archive_hash`; none when it does not. The same bytes are hashed as they are
// made instead of being held, so a large save costs no second archive in memory.
Result<std::optional<SaveSnapshot>> snapshot_if_packs_to(const std::filesystem::path& root,
                                                         std::string_view archive_hash);

// Writes the archive's members below `destination`, then deletes the plain files there that
// the archive does not hold, so that nothing is changed unless everything can be:
// - the whole archive is checked first, and every member's place as it will be, links inside
//   the destination followed (none may lead outside it, and no place may be reached twice);
// - every file is written whole beside its target (a file whose bytes are already there is
//   left as it is), and every directory it needs is made, before the first rename; a failure
//   until then removes what was written and made;
// - only entries that `seen` holds, still as it saw them, are replaced or deleted: anything new
//   or changed since then stays, and the answer is the error of a save changed meanwhile;
// - a file that cannot be deleted is an error naming it.
// An entry of the other kind (a directory where the archive holds a file, or the reverse) is
// replaced.
Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& destination,
                                   const SaveSnapshot& seen);

// The same, with the destination as it is found at the start. Only tests and benchmarks unpack
// so: a pull unpacks over what its check of the save saw.
Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& destination);

}  // namespace vorn
