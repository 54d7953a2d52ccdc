#include "sync/pull_journal.hpp"

#include <algorithm>

#include "archive/pull_recovery.hpp"
#include "json/json_record.hpp"
#include "json/record_writer.hpp"
#include "sync/epoch_clock.hpp"

namespace vorn {

// The note leaves out the time of the sync, which is when it is recorded.
template <>
struct json::RecordSchema<LocalFileUpsert> {
    static constexpr std::string_view name = "struct LocalFileUpsert";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    static constexpr auto fields = std::make_tuple(
        field("folder_id", &LocalFileUpsert::folder_id),
        field("title_id", &LocalFileUpsert::title_id),
        field("display_name", &LocalFileUpsert::display_name),
        field("last_content_hash", &LocalFileUpsert::last_content_hash),
        field("slot_id", &LocalFileUpsert::slot_id), field("game_id", &LocalFileUpsert::game_id),
        field("game_title", &LocalFileUpsert::game_title),
        field("match_source", &LocalFileUpsert::match_source),
        field("last_known_slot_head_version_id",
              &LocalFileUpsert::last_known_slot_head_version_id));
};

std::string pull_journal_key(std::int64_t folder_id, std::string_view title_id) {
    return "folder " + std::to_string(folder_id) + " title " + std::string(title_id);
}

std::string pull_record_note(const LocalFileUpsert& record) {
    return json::write_record(record);
}

Result<void> record_finished_pull(LocalStore& store, std::string_view note) {
    auto record = json::read_text<LocalFileUpsert>(note);
    if (!record) {
        return fail(
            AppError::internal("the record of a finished pull is damaged: " + record.error()));
    }
    auto folders = store.list_folders();
    if (!folders) return fail(folders.error());
    if (std::none_of(folders->begin(), folders->end(),
                     [&](const TrackedFolder& folder) { return folder.id == record->folder_id; })) {
        return {};
    }
    record->last_synced_at_epoch_ms = now_epoch_ms();
    return store.upsert_local_file(*record);
}

Result<void> resolve_title_pulls(SyncContext& context, const TrackedFolder& folder,
                                 const RyujinxTitle& title) {
    return resolve_stopped_pulls(
        context.pull_journals(), pull_journal_key(folder.id, title.title_id), title.subtree_path,
        [&](std::string_view note) { return record_finished_pull(context.store, note); },
        MissingSave::JournalGoes);
}

}  // namespace vorn
