/*
 * Carries one archive to a slot in a fixed order: prepare, upload if asked, commit, local record,
 * outcome. A failing step returns its error at once, so the local record changes only after the
 * server has accepted the commit. Prepare and commit send the same head, hash and size.
 */
#include "sync/version_upload.hpp"

#include <string_view>

#include "api/api_client.hpp"
#include "sync/sync_record.hpp"
#include "sync/upload_filename.hpp"

namespace vorn {

Result<SyncOutcome> upload_version(SyncContext& context, const TrackedFolder& folder,
                                   const RyujinxTitle& title, SlotRef slot,
                                   std::optional<LocalFileRecord> record,
                                   UnzeroedByteBuffer archive, std::string content_hash,
                                   ResolvedGame game) {
    const auto size_bytes = static_cast<std::int64_t>(archive.size());

    auto prepared = context.api.prepare_commit(
        slot.id, PrepareCommitRequest{slot.head_version_id, content_hash, size_bytes});
    if (!prepared) return fail(prepared.error());

    // Any other status goes straight to the commit without sending the archive.
    if (prepared->status == "upload") {
        if (!prepared->upload_url) return fail(AppError::internal("missing upload_url"));
        const std::string_view bytes(reinterpret_cast<const char*>(archive.data()), archive.size());
        auto stored = ApiClient::upload_blob(*prepared->upload_url, bytes);
        if (!stored) return fail(stored.error());
        // A request that went through can still be answered with a failure status, so this is
        // checked apart from the transport error above.
        if (!stored->succeeded()) {
            return fail(AppError::api(stored->status, "upload failed: " + stored->body));
        }
    }

    // The parent is the slot's head as the caller passed it in, while the last known head comes
    // from the local record and is empty for a title that has none.
    CommitRequest commit{
        .parent_version_id = slot.head_version_id,
        .content_sha256 = content_hash,
        .size_bytes = size_bytes,
        .device_id = context.device_id,
        .branch_name = std::nullopt,
        .last_known_head_version_id =
            record ? record->last_known_slot_head_version_id : std::nullopt,
        .source_filename = upload_filename(folder, title),
    };
    auto committed = context.api.commit_version(slot.id, commit);
    if (!committed) return fail(committed.error());

    // Runs for a conflict too, noting the new version's id as the known head. The hash is moved as
    // this is its last use; the game is still needed for the outcome below.
    auto stored = context.store.upsert_local_file(
        slot_record(folder, title, game, slot.id, std::move(content_hash), committed->id));
    if (!stored) return fail(stored.error());

    if (committed->conflict) {
        return SyncOutcome{SyncOutcome::Conflict{std::move(game.game_title), std::move(slot.name),
                                                 std::move(committed->branch_name)}};
    }
    return SyncOutcome{
        SyncOutcome::Committed{std::move(game.game_title), std::move(slot.name), committed->id}};
}

}  // namespace vorn
