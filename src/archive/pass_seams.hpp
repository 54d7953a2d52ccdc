#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

// The steps of the pass that changes a save, in the order it takes them: entries moved aside
// (files the new version drops, entries of the other kind in a member's way), new folders moved
// into place, files replaced, new files put in place.
enum class PassStepKind : std::uint8_t { Drop, Clear, NewFolder, Replace, NewFile };

// Tests only: what one step of the pass (or of its undo) is, and what the test makes of it.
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

// Tests only: what a pull (or the recovery of a stopped one) has made durable or changed, in the
// order it happens, so that a test can tell that nothing is left out, or stop it there.
enum class PassEvent : std::uint8_t {
    JournalBegun,    // on disk, saying staging, before the first temporary name
    Staged,          // every new file and folder beside its target
    JournalWritten,  // the steps in it, on disk or flushed with the save's file system
    Flushed,         // what the steps so far changed (or are about to) is on disk
    StepTaken,       // one step, in order
    OldFilesLooked,  // the entries moved aside looked at once more, unchanged
    MarkedFinished,  // the journal says that every step is taken
    NamesRemoved,    // the temporary names gone
    JournalRemoved,
    MadeFileTakenOut,  // an undo moved a file the pull made out of its place, not yet deleted
};

}  // namespace vorn
