#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "archive/save_snapshot.hpp"
#include "archive/unpack_options.hpp"
#include "error/app_error.hpp"

namespace vorn {

// Writes the archive's members below `destination`, then deletes the plain files there that
// the archive does not hold, so that the save ends up either exactly as it was (keeping
// whatever changed meanwhile) or exactly as the archive holds it:
// - the whole archive is checked first, and every member's place as it will be, links inside
//   the destination followed (none may lead outside it, and no place may be reached twice);
// - the pull's journal is on disk, and held under its lock, before the first temporary name;
// - every file is written whole beside its target, in a new folder under a temporary name, or
//   not at all when the target already holds its bytes; a failure until then removes it all;
// - the save must still be as `seen` saw it, entry by entry, or nothing changes and the answer
//   names the entry that changed;
// - then one pass, its steps in the journal first, keeps every old entry until it ends: it moves
//   aside what goes, moves new folders into place, exchanges each file with its new one and
//   puts new files in, looking at each entry just before and after, and at each old entry once
//   more at the end. At any stop it undoes all it did, in reverse, keeping whatever changed
//   since the check, and answers the error, which names the file and the step;
// - the files are on disk before the pass and the folders it changed after it; then the journal
//   says the pass finished, `options.when_finished` records it, the old entries go, and the
//   journal last.
// An entry of the other kind (a directory where the archive holds a file, or the reverse) is
// replaced.
Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& destination,
                                   const SaveSnapshot& seen, const UnpackOptions& options = {});

}  // namespace vorn
