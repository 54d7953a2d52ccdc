#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/detail/pass_steps.hpp"
#include "archive/detail/unpack_places.hpp"
#include "archive/unpack_options.hpp"
#include "error/app_error.hpp"
#include "platform/text_arena.hpp"

namespace vorn {

// Everything an unpack prepares before it changes anything that was in the save, and the steps
// of the pass that will. Unless kept, what the pull wrote or moved aside under its temporary
// names goes with it: the staged files and folders when the pass never ran or was undone, the
// old entries once the pass has ended.
class StagedUnpack {
public:
    explicit StagedUnpack(const SaveRoot& root) : root_(root) {}
    StagedUnpack(const StagedUnpack&) = delete;
    StagedUnpack& operator=(const StagedUnpack&) = delete;
    ~StagedUnpack();

    // Leaves the disk as a kill would, for the journal's reader; or no longer.
    void keep_everything() { kept_ = true; }
    void let_go() { kept_ = false; }
    // Removes what lies under the temporary names now, unless it is kept; what is left when
    // this goes is removed then.
    void remove_temporary_names() noexcept;
    // A target that no placement holds (a folder, a file the new version drops), kept here for
    // the steps that name it.
    std::string_view hold(std::string_view text) { return texts_.keep(text); }
    // The number of the next temporary name.
    std::uint64_t next_number() { return next_number_++; }
    void numbers_start_at(std::uint64_t first) { next_number_ = first; }

    std::vector<PassStep> steps;
    // What the pull wrote inside new folders, by its final place.
    std::vector<MadeInside> made_inside;
    // Folders the pull made inside new folders, to flush before the pass when files are flushed
    // one by one.
    std::vector<std::string> made_folders;

private:
    const SaveRoot& root_;
    TextArena texts_;
    std::uint64_t next_number_ = 0;
    bool kept_ = false;
    bool removed_ = false;
};

// Makes the folders the members need and writes every file member whose target does not hold
// its bytes: into a new folder under its final name, else beside its target under a temporary
// name, several at once, each on its way to the disk as it is written. Records a step of the
// pass for each entry the pass will move. Nothing in the save is replaced or deleted here.
Result<void> stage_members(const Placements& placements, const SaveRoot& root, Flush flush,
                           StagedUnpack& staged);

}  // namespace vorn
