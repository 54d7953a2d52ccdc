/*
 * Builds the row the local store takes for a title after a sync, in one form for a title bound to
 * a game's slot and another for a title without a game. Both stamp the current time and take the
 * content hash by value, so that a caller done with it can move it in.
 */
#include "sync/sync_record.hpp"

#include "sync/epoch_clock.hpp"

namespace vorn {

LocalFileUpsert slot_record(const TrackedFolder& folder, const RyujinxTitle& title,
                            const ResolvedGame& game, std::int64_t slot_id,
                            std::string content_hash,
                            std::optional<std::int64_t> known_head_version_id) {
    return LocalFileUpsert{
        .folder_id = folder.id,
        .title_id = title.title_id,
        .display_name = game.game_title,
        .last_content_hash = std::move(content_hash),
        .last_synced_at_epoch_ms = now_epoch_ms(),
        .slot_id = slot_id,
        .game_id = game.game_id,
        .game_title = game.game_title,
        .match_source = game.match_source,
        .last_known_slot_head_version_id = known_head_version_id,
    };
}

// With no game title to show, the title id doubles as the display name. The slot, game and head
// fields are explicitly empty, so the row claims no tie to a slot.
LocalFileUpsert unmatched_record(const TrackedFolder& folder, const RyujinxTitle& title,
                                 std::string content_hash) {
    return LocalFileUpsert{
        .folder_id = folder.id,
        .title_id = title.title_id,
        .display_name = title.title_id,
        .last_content_hash = std::move(content_hash),
        .last_synced_at_epoch_ms = now_epoch_ms(),
        .slot_id = std::nullopt,
        .game_id = std::nullopt,
        .game_title = std::nullopt,
        .match_source = std::nullopt,
        .last_known_slot_head_version_id = std::nullopt,
    };
}

}  // namespace vorn
