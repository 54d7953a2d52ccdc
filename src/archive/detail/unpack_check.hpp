#pragma once

#include "archive/detail/archive_reading.hpp"
#include "archive/detail/pass_steps.hpp"
#include "archive/detail/unpack_places.hpp"
#include "archive/detail/unpack_staging.hpp"
#include "archive/save_snapshot.hpp"
#include "error/app_error.hpp"

namespace vorn {

// Makes sure that the save is still as `seen` saw it, apart from what staging added under
// temporary names, and adds a step for each plain file that no member holds.
Result<void> check_save_and_list_drops(const SaveRoot& root, const ArchiveMembers& members,
                                       const Placements& placements, StagedUnpack& staged,
                                       const SaveSnapshot& seen);

}  // namespace vorn
