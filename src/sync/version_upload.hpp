#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/game_messages.hpp"
#include "error/app_error.hpp"
#include "platform/large_buffer.hpp"
#include "saves/ryujinx_title.hpp"
#include "store/local_store.hpp"
#include "sync/game_resolution.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_outcome.hpp"

namespace vorn {

// Puts the archive on the slot as a new version: prepare, the archive to the storage URL only
// when the server asks for it, commit, record. Answers `committed` or `conflict`.
Result<SyncOutcome> upload_version(SyncContext& context, const TrackedFolder& folder,
                                   const RyujinxTitle& title, SlotRef slot,
                                   std::optional<LocalFileRecord> record,
                                   UnzeroedByteBuffer archive, std::string content_hash,
                                   ResolvedGame game);

}  // namespace vorn
