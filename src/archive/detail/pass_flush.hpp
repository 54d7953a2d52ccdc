#pragma once

#include <functional>
#include <span>

#include "archive/detail/pass_steps.hpp"
#include "archive/pass_seams.hpp"
#include "archive/unpack_options.hpp"
#include "error/app_error.hpp"

namespace vorn {

// What `steps` (and the undo of the entries `made_inside`) changed or are about to change in
// the save is on disk: each folder they change flushed, or the whole file system of the save and
// of any other mounted inside it where they change something. A folder no longer there has
// nothing to flush. Tells `on_event` once it is done.
Result<void> flush_changes(const SaveRoot& root, std::span<const PassStep> steps, Flush flush,
                           const std::function<void(PassEvent)>& on_event,
                           std::span<const MadeInside> made_inside = {});

}  // namespace vorn
