#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "archive/pass_seams.hpp"
#include "error/app_error.hpp"

namespace vorn {

// How a pull makes what it wrote durable: every file and folder flushed on its own, or the
// whole file system at once (which also waits for other programs' writes to it).
enum class Flush : std::uint8_t { EachFile, FileSystem };

// Routes for file systems or kernels without renameat2's flags. Tests take each.
enum class RenameRoute : std::uint8_t {
    AsTheSystemAllows,
    WithoutExchange,   // an old file is moved aside, then its new one put in its place
    WithoutNoReplace,  // a free place is looked at a moment before the rename
};

struct UnpackOptions {
    // Where the pass keeps its journal, so that a pass that a kill cut short is resolved when
    // the program runs again; empty: no journal.
    std::filesystem::path journal_folder;
    // Names the save in its journal whatever path reaches it, so that a save moved, or reached
    // through a link pointed elsewhere, still finds its journal.
    std::string journal_key;
    // Kept in the journal for whoever finds the pass finished but not recorded: what the caller
    // records once it has ended.
    std::string finished_note;
    // Called once every step is taken and on disk, before the journal goes; its failure keeps
    // the journal, so that the note is recorded later.
    std::function<Result<void>()> when_finished;
    Flush flush = Flush::FileSystem;
    RenameRoute renames = RenameRoute::AsTheSystemAllows;
    // Tests only: called at each step, after its look at the save and just before it changes
    // anything; at each undo of a step, just before it; and at each event of the pass.
    std::function<StepTurn(const PassStepView&)> before_step;
    std::function<StepTurn(const PassStepView&)> before_undo;
    std::function<void(PassEvent)> on_event;
};

}  // namespace vorn
