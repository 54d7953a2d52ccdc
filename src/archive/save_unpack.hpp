#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/save_snapshot.hpp"
#include "archive/unpack_options.hpp"
#include "error/app_error.hpp"

namespace vorn {

// Writes the archive's members below `destination`, then deletes the plain files there that
// the archive does not hold, so that the save ends up either exactly as it was (keeping
// whatever changed meanwhile) or exactly as the archive holds it:
// - the whole archive is checked first, and every member's place as it will be, links inside
//   the destination followed (none may lead outside it, and no place may be reached twice);
// - every file is written whole beside its target, in a new folder under a temporary name, or
//   not at all when the target already holds its bytes; a failure until then removes it all;
// - the save must still be as `seen` saw it, entry by entry, or nothing changes and the answer
//   names the entry that changed;
// - then one pass, recorded in a journal first, keeps every old entry until it ends: it moves
//   aside what goes, moves new folders into place, exchanges each file with its new one and
//   puts new files in, looking at each entry just before and after, and at each old entry once
//   more at the end. At any stop it undoes all it did, in reverse, keeping whatever changed
//   since the check, and answers the error, which names the file and the step;
// - the files are on disk before the pass and the folders it changed after it; then
//   `options.when_finished` records it, and the journal goes.
// An entry of the other kind (a directory where the archive holds a file, or the reverse) is
// replaced.
Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& destination,
                                   const SaveSnapshot& seen, const UnpackOptions& options = {});

// A save whose pull was stopped by a kill or a power cut, as its journal names it.
struct StoppedPull {
    std::string key;
    std::filesystem::path save;  // where the pull found it
};

// The stopped pulls whose journals lie in `journal_folder`, for a program starting up. A
// journal that cannot be read is left for the sync of its save to report.
Result<std::vector<StoppedPull>> list_stopped_pulls(const std::filesystem::path& journal_folder);

// What becomes of the journal of an unfinished pass whose save is not where it is looked for:
// a sync that knows where the save is now has nothing left to put back; a look at where the
// pull found it may only have missed a save that moved.
enum class MissingSave : bool { JournalStays, JournalGoes };

// Records a pass that finished but was not recorded, from the note its pull kept.
using RecordFinishedPull = std::function<Result<void>(std::string_view note)>;

// Before `save` is packed: resolves the journals in `journal_folder` of pulls of it that a kill
// or a power cut stopped (its own, found by `key` wherever the save has moved since, and any
// other that names the same real path). A pass that took every step, as the pull's temporary
// names show, is finished and recorded through `record`; one that did not is undone step by
// step as the disk shows it, each place put back only where it is exactly as the pull made it,
// keeping whatever changed since. Then the pull's temporary
// names and the journal go. When that cannot be done the error names the file, and the journal
// stays for the next try: the save may then hold parts of two versions, which must never be
// packed.
Result<void> resolve_stopped_pulls(const std::filesystem::path& journal_folder,
                                   std::string_view key, const std::filesystem::path& save,
                                   const RecordFinishedPull& record, MissingSave missing);

}  // namespace vorn
