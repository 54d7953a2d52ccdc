#include "sync/slot_pull.hpp"

#include <cstdint>

#include "api/api_client.hpp"
#include "archive/save_unpack.hpp"
#include "sync/epoch_clock.hpp"
#include "sync/hashing_download.hpp"
#include "sync/pull_journal.hpp"
#include "sync/sync_record.hpp"

namespace vorn {

Result<SyncOutcome> pull_slot_head(SyncContext& context, const TrackedFolder& folder,
                                   const RyujinxTitle& title, const SlotRef& slot,
                                   const ResolvedGame& game, const SaveSnapshot& seen) {
    if (!slot.head_version_id) return fail(AppError::internal("slot has no head to pull"));
    const std::int64_t head = *slot.head_version_id;

    auto blob = context.api.version_blob(head);
    if (!blob) return fail(blob.error());

    HashingDownload archive;
    auto downloaded = ApiClient::download_blob(blob->download_url, blob->size_bytes, &archive);
    if (!downloaded) return fail(downloaded.error());
    if (!downloaded->succeeded()) return fail(AppError::api(downloaded->status, "download failed"));
    if (archive.finish_hex() != blob->content_sha256) {
        return fail(AppError::internal("downloaded bytes hash mismatch"));
    }

    // A save written since this sync packed it would be overwritten and lost; left alone, the
    // next sync sees it as a change and keeps it. The unpack compares the save with how the pack
    // saw it, and keeps what is written while it runs.
    // The record goes into the pull's journal too, so that a pull killed once it has finished
    // is recorded, never undone.
    const LocalFileUpsert record =
        slot_record(folder, title, game, slot.id, blob->content_sha256, head);
    UnpackOptions options;
    options.journal_folder = context.pull_journals();
    options.journal_key = pull_journal_key(folder.id, title.title_id);
    options.finished_note = pull_record_note(record);
    options.when_finished = [&]() -> Result<void> {
        LocalFileUpsert now = record;
        now.last_synced_at_epoch_ms = now_epoch_ms();
        return context.store.upsert_local_file(now);
    };
    if (auto unpacked = unpack_archive_mirror(archive.bytes(), title.subtree_path, seen, options);
        !unpacked) {
        return fail(unpacked.error());
    }

    return SyncOutcome{SyncOutcome::Pulled{game.game_title, slot.name, head}};
}

}  // namespace vorn
