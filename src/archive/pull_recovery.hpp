#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/pass_seams.hpp"
#include "error/app_error.hpp"

namespace vorn {

// The recovery of pulls that a kill or a power cut stopped, from the journals their passes keep
// in a journal folder. A journal whose lock a process holds is a pull that still runs: it is
// left alone, and so are its temporary names.

// A pull as its journal names it.
struct StoppedPull {
    std::string key;
    std::filesystem::path save;        // the real path of the save it changed
    std::filesystem::path named_path;  // the path its caller named the save by
    // The save's own folder, so that a copy put in its place is told from it.
    dev_t device = 0;
    ino_t inode = 0;
};

// The pulls whose journals lie in `journal_folder`, for a program starting up; a pull that still
// runs is among them, and is left alone when its turn comes. A journal that a kill cut short as
// it was first written is removed: its pull had made nothing yet. One that cannot be read is
// left for the sync of its save to report.
Result<std::vector<StoppedPull>> list_stopped_pulls(const std::filesystem::path& journal_folder);

// Whether the path the pull named its save by still leads to the folder it changed: not to
// another one in its place (a copy), nor nowhere.
bool leads_to_its_save(const StoppedPull& pull);

// Records a pass that finished but was not recorded, from the note its pull kept.
using RecordFinishedPull = std::function<Result<void>(std::string_view note)>;

struct ResolveOptions {
    RecordFinishedPull record;
    // Tests only: each event of the recovery, as a pass tells its own.
    std::function<void(PassEvent)> on_event;
};

// Before `save` is packed: resolves the journals in `journal_folder` of pulls of it that a kill
// or a power cut stopped, where the save is now: its own, found by `key` wherever the save has
// moved since, and any other whose pull was made on the same real path and whose caller's path
// still leads there. What staging made goes; a pass that took every step, as the places in the
// save show it, is finished as the pass would have finished it (its old entries looked at once
// more, the save flushed, then recorded through `options.record`); any other is undone step by
// step, each place put back only where it is exactly as the pull made it, keeping whatever
// changed since. The temporary names go, and the journal last. When that cannot be done the
// error names the file, and the journal stays for the next try: the save may then hold parts
// of two versions, which must never be packed. So it does when its save is not there, or
// while another process runs a pull of it.
Result<void> resolve_stopped_pulls(const std::filesystem::path& journal_folder,
                                   std::string_view key, const std::filesystem::path& save,
                                   const ResolveOptions& options = {});

// The processes whose pulls keep journals in `journal_folder`, running or stopped: the temporary
// names they made are theirs, or their recovery's, to remove.
Result<std::vector<pid_t>> pull_owners(const std::filesystem::path& journal_folder);

// Removes the journals of stopped pulls whose keys `drops` picks, leaving their saves as they
// are; those of pulls that still run stay.
Result<void> drop_stopped_pulls(const std::filesystem::path& journal_folder,
                                const std::function<bool(std::string_view key)>& drops);

}  // namespace vorn
