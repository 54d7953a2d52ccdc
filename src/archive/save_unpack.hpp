#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "archive/save_snapshot.hpp"
#include "error/app_error.hpp"

namespace vorn {

// How a pull makes what it wrote durable: every file and folder flushed on its own, or the
// whole file system at once (which also waits for other programs' writes to it).
enum class Flush : std::uint8_t { EachFile, FileSystem };

// The steps of the pass that changes the save, in the order it takes them: entries moved aside
// (files the new version drops, entries of the other kind in a member's way), new folders moved
// into place, files replaced, new files put in place.
enum class PassStepKind : std::uint8_t { Drop, Clear, NewFolder, Replace, NewFile };

// Routes for file systems or kernels without renameat2's flags. Tests take each.
enum class RenameRoute : std::uint8_t {
    AsTheSystemAllows,
    WithoutExchange,   // an old file is moved aside, then its new one put in its place
    WithoutNoReplace,  // a free place is looked at a moment before the rename
};

// Tests only: what one step of the pass is, and what the test makes of it.
struct PassStepView {
    std::size_t index;
    PassStepKind kind;
    std::string_view target;  // below the save
};
struct StepTurn {
    enum class Do : std::uint8_t {
        Go,
        FailWith,      // the step fails as though its system call answered `error`
        StopAsKilled,  // the pull ends here, leaving the disk and its journal as a kill would
    };
    Do what = Do::Go;
    int error = 0;
};

struct UnpackOptions {
    // Where the pass keeps its journal, one file per save, so that the next sync can undo a pass
    // that a kill cut short; empty: no journal.
    std::filesystem::path journal_folder;
    Flush flush = Flush::FileSystem;
    RenameRoute renames = RenameRoute::AsTheSystemAllows;
    // Tests only: called at each step, after its look at the save and just before it changes
    // anything.
    std::function<StepTurn(const PassStepView&)> before_step;
};

// Writes the archive's members below `destination`, then deletes the plain files there that
// the archive does not hold, so that the save ends up either exactly as it was (keeping
// whatever changed meanwhile) or exactly as the archive holds it:
// - the whole archive is checked first, and every member's place as it will be, links inside
//   the destination followed (none may lead outside it, and no place may be reached twice);
// - every file is written whole beside its target, in a new folder under a temporary name, or
//   not at all when the target already holds its bytes; a failure until then removes it all;
// - the save must still be as `seen` saw it, entry by entry, or nothing changes and the answer
//   is the error of a save changed meanwhile;
// - then one pass, recorded in a journal first, keeps every old entry until it ends: it moves
//   aside what goes, moves new folders into place, exchanges each file with its new one and
//   puts new files in, looking at each entry just before and after. At any stop it undoes all
//   it did, in reverse, keeping whatever changed since the check, and answers the error, which
//   names the file and the step;
// - the files are on disk before the pass and the folders it changed after it.
// An entry of the other kind (a directory where the archive holds a file, or the reverse) is
// replaced.
Result<void> unpack_archive_mirror(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& destination,
                                   const SaveSnapshot& seen, const UnpackOptions& options = {});

// Before `save` is packed: when a journal in `journal_folder` shows that a pull of it was
// stopped in its pass (the program killed, the power cut), undoes each step as the disk shows
// it, keeping whatever changed since, and removes the pull's temporary names and the journal.
// When that cannot be done the error names the file, and the journal stays for the next try:
// the save may then hold parts of two versions, which must never be packed.
Result<void> undo_stopped_pull(const std::filesystem::path& journal_folder,
                               const std::filesystem::path& save);

}  // namespace vorn
