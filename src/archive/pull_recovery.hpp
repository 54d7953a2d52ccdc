#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vorn {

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
