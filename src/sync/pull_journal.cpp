/*
 * Ties the journals of interrupted save pulls to the local store. A pull is filed under a key
 * built from its folder and title, with a JSON note of the record it should leave behind. Both
 * resolving functions hand the journal code a callback that turns such a note into a stored
 * record, one for a title about to be synced and one for a journal met at start-up. Dropping a
 * folder reads the keys backwards to find its journals.
 */
#include "sync/pull_journal.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include "json/json_record.hpp"
#include "json/record_writer.hpp"
#include "saves/lexical_paths.hpp"
#include "sync/epoch_clock.hpp"

namespace vorn {

// The note leaves out the time of the sync, which is when it is recorded.
template <>
struct json::RecordSchema<LocalFileUpsert> {
    static constexpr std::string_view name = "struct LocalFileUpsert";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    // A field of LocalFileUpsert that is not listed here is lost from the note, so a record
    // restored from one would lack its value.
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

namespace {

std::string folder_part(std::int64_t folder_id) {
    return "folder " + std::to_string(folder_id) + " title ";
}

// The folder a pull's key names; none for a key of any other form.
std::optional<std::int64_t> folder_of_key(std::string_view key) {
    constexpr std::string_view kStart = "folder ";
    if (!key.starts_with(kStart)) return std::nullopt;
    const std::string_view rest = key.substr(kStart.size());
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::int64_t folder_id = 0;
    const auto read = std::from_chars(rest.data(), rest.data() + space, folder_id);
    if (read.ec != std::errc{} || read.ptr != rest.data() + space) return std::nullopt;
    // Rebuilding the prefix from the number turns away other spellings: "folder 12 title X" gives
    // 12, while "folder 012 title X" also parses as 12 but does not start with the rebuilt "folder
    // 12 title ". The word after the number is checked the same way.
    if (!key.starts_with(folder_part(folder_id))) return std::nullopt;
    return folder_id;
}

}  // namespace

std::string pull_journal_key(std::int64_t folder_id, std::string_view title_id) {
    return folder_part(folder_id) + std::string(title_id);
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
        // An untracked folder counts as success, so no record is written for it and the caller
        // sees no error.
        return {};
    }
    auto stored = store.get_local_file(record->folder_id, record->title_id);
    if (!stored) return fail(stored.error());
    if (*stored) {
        LocalFileUpsert as_stored = **stored;
        // The note carries no time, so the stored one is cleared before comparing. On a match
        // nothing is written, and the store keeps its earlier sync time.
        as_stored.last_synced_at_epoch_ms.reset();
        if (as_stored == *record) return {};
    }
    record->last_synced_at_epoch_ms = now_epoch_ms();
    return store.upsert_local_file(*record);
}

Result<void> resolve_title_pulls(SyncContext& context, const TrackedFolder& folder,
                                 const RyujinxTitle& title) {
    ResolveOptions options;
    options.record = [&](std::string_view note) {
        return record_finished_pull(context.store, note);
    };
    return resolve_stopped_pulls(context.pull_journals(),
                                 pull_journal_key(folder.id, title.title_id), title.subtree_path,
                                 options);
}

Result<void> resolve_pull_at_start(LocalStore& store, const std::filesystem::path& journal_folder,
                                   const StoppedPull& pull) {
    const std::optional<std::int64_t> folder_id = folder_of_key(pull.key);
    if (!folder_id) return {};
    auto folders = store.list_folders();
    if (!folders) return fail(folders.error());
    const auto folder = std::find_if(folders->begin(), folders->end(),
                                     [&](const TrackedFolder& f) { return f.id == *folder_id; });
    // The order matters: `folder` is dereferenced only once it is known not to be the end
    // iterator. Returning success here leaves the journal as it is.
    if (folder == folders->end() || !lies_below_folder(folder->path, pull.named_path) ||
        !leads_to_its_save(pull)) {
        return {};
    }
    ResolveOptions options;
    options.record = [&](std::string_view note) { return record_finished_pull(store, note); };
    return resolve_stopped_pulls(journal_folder, pull.key, pull.named_path, options);
}

Result<void> drop_folder_pulls(const std::filesystem::path& journal_folder,
                               std::int64_t folder_id) {
    // A key of another form yields an empty optional, which never equals a number, so its journal
    // is not selected.
    return drop_stopped_pulls(
        journal_folder, [&](std::string_view key) { return folder_of_key(key) == folder_id; });
}

}  // namespace vorn
