#pragma once

#include "archive/detail/pass_journal.hpp"
#include "archive/detail/pass_steps.hpp"
#include "error/app_error.hpp"

namespace vorn {

// How the disk shows a pass that a kill or a power cut stopped. Each step is judged by what its
// target holds first; its temporary names are only a second witness, since they lie in folders
// the game owns and may delete or rewrite, and a tool may rename them.

// Whether the inode numbers below the save still tell its entries: not where a copy was put in
// its place, or the save copied away and back, which numbers every entry anew (some of which
// may happen to be old numbers again). The save's own folder tells, and so does anything the
// pass made or moved aside found with its size and time under another number.
Result<Inodes> inodes_of(const SaveRoot& root, const StoppedPass& pass);

// Whether the pass took every step, as far as the disk tells: no step's target still holds the
// old entry it named, and no new entry still waits under its staged name.
Result<bool> every_step_taken(const SaveRoot& root, const StoppedPass& pass, Inodes inodes);

// Whether the old entries that the pass moved aside are as it saw them, by their size and time:
// one written since (through a descriptor the emulator opened before the pass) must go back.
Result<bool> old_entries_as_seen(const SaveRoot& root, const StoppedPass& pass, Inodes inodes);

}  // namespace vorn
