#pragma once

#include <string_view>

#include "api/game_messages.hpp"
#include "error/app_error.hpp"
#include "saves/ryujinx_title.hpp"
#include "store/local_store.hpp"
#include "sync/game_resolution.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_outcome.hpp"

namespace vorn {

// Brings the slot's head onto this PC: blob URL, download, hash check, then (and only then,
// and only while the save directory still packs to `packed_hash`, the hash this sync packed)
// unpack over the title's save directory and record. Answers `pulled`.
Result<SyncOutcome> pull_slot_head(SyncContext& context, const TrackedFolder& folder,
                                   const RyujinxTitle& title, const SlotRef& slot,
                                   const ResolvedGame& game, std::string_view packed_hash);

}  // namespace vorn
