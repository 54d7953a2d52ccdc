#pragma once

#include <functional>
#include <span>

#include "archive/detail/pass_steps.hpp"
#include "archive/pass_seams.hpp"
#include "error/app_error.hpp"

namespace vorn {

// What the undo of a step works with besides the step.
struct UndoPlace {
    const SaveRoot& root;
    pid_t pid;  // of the process that took the steps
    RenameFlags& flags;
    Inodes inodes = Inodes::Kept;
    std::span<const MadeInside> made_inside;       // sorted by target
    std::function<void(PassEvent)> on_event = {};  // tests only
};

// Reverses `step` as far as the disk shows that it happened, and only where its place is
// exactly as the pull made it, contents included: what the pull put at the target goes, and
// the old entry comes back. Whatever changed since (the emulator wrote, replaced or added
// something) stays where it is, and the old entry is left under its temporary name to be
// removed. A new folder the emulator wrote in stays with what it wrote, and only the pull's
// own unchanged entries leave it.
Result<void> undo_step(UndoPlace& place, const PassStep& step);

}  // namespace vorn
