#pragma once

#include <string_view>

#include "api/game_messages.hpp"
#include "error/app_error.hpp"
#include "saves/ryujinx_title.hpp"
#include "store/local_store.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_outcome.hpp"

namespace vorn {

// The name of the slot made for a game that has none.
std::string_view default_slot_name();

// One title against its game's slots. Every failure but Unauthorized comes back as the
// outcome `failed`; Unauthorized is the only error.
Result<SyncOutcome> sync_one_title(SyncContext& context, const TrackedFolder& folder,
                                   const RyujinxTitle& title);
// The same road with every error as it arose.
Result<SyncOutcome> sync_one_title_steps(SyncContext& context, const TrackedFolder& folder,
                                         const RyujinxTitle& title);

// One title against the slot the user picked, taken as given: the game's slots are not
// listed, and an unmatched title writes nothing. Same error policy as sync_one_title.
Result<SyncOutcome> sync_one_title_with_slot(SyncContext& context, const TrackedFolder& folder,
                                             const RyujinxTitle& title, const SlotRef& slot);

}  // namespace vorn
