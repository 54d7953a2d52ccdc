#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "saves/ryujinx_title.hpp"
#include "store/local_store.hpp"
#include "sync/game_resolution.hpp"

namespace vorn {

// The local file record of a title that reached a slot (up to date, pulled, committed or in
// conflict), stamped with the clock as it reads now.
LocalFileUpsert slot_record(const TrackedFolder& folder, const RyujinxTitle& title,
                            const ResolvedGame& game, std::int64_t slot_id,
                            std::string content_hash,
                            std::optional<std::int64_t> known_head_version_id);

// The local file record of a title that no game was found for.
LocalFileUpsert unmatched_record(const TrackedFolder& folder, const RyujinxTitle& title,
                                 std::string content_hash);

}  // namespace vorn
