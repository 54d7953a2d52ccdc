#pragma once

#include "api/game_messages.hpp"
#include "archive/save_snapshot.hpp"
#include "error/app_error.hpp"
#include "saves/ryujinx_title.hpp"
#include "store/local_store.hpp"
#include "sync/game_resolution.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_outcome.hpp"

namespace vorn {

// Brings the slot's head onto this PC: blob URL, download, hash check, then (and only then,
// and only while the save directory still looks entry by entry as `seen`, this sync's pack,
// saw it) unpack over the title's save directory, durably, and record. Answers `pulled`.
Result<SyncOutcome> pull_slot_head(SyncContext& context, const TrackedFolder& folder,
                                   const RyujinxTitle& title, const SlotRef& slot,
                                   const ResolvedGame& game, const SaveSnapshot& seen);

}  // namespace vorn
