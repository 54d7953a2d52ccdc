/*
 * Answers the page's calls to add, list and delete tracked folders. Each command reads its
 * arguments first and rejects a bad one with plain text, then opens the store for this one call
 * and passes on a store failure as an error answer. Deleting also drops the folder's stopped pulls
 * from the journal kept beside the database.
 */
#include "commands/folder_commands.hpp"

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "json/json_writer.hpp"
#include "saves/ryujinx_title.hpp"
#include "sync/pull_journal.hpp"
#include "sync/sync_context.hpp"

namespace vorn::commands {

std::int64_t epoch_ms_at(std::chrono::system_clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    // The cast drops the fraction: 1,999 microseconds after the epoch give 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

Reply add_folder(AppState& state, const Args& args) {
    auto path = args.get<std::string>("path");
    if (!path) return reject_text(path.error());
    auto label = args.get<std::string>("label");
    if (!label) return reject_text(label.error());
    auto platform = args.get<std::string>("platform");
    if (!platform) return reject_text(platform.error());

    // Checked before the store is opened, so a bad platform is reported even without one.
    if (*platform != kPlatformRyujinx && *platform != kPlatformCemu) {
        return answer(fail(AppError::bad_input("unsupported platform: " + *platform)));
    }
    auto store = state.db();
    if (!store) return answer(fail(store.error()));
    auto folder =
        store->add_folder(*path, *label, *platform, epoch_ms_at(std::chrono::system_clock::now()));
    if (!folder) return answer(fail(folder.error()));
    return answer(folder->to_ipc_json());
}

Reply list_folders(AppState& state, const Args&) {
    auto store = state.db();
    if (!store) return answer(fail(store.error()));
    auto folders = store->list_folders();
    if (!folders) return answer(fail(folders.error()));
    json::Writer out;
    out.begin_array();
    // Each folder is JSON text already, so it goes in raw; quoting it would make it a string. With
    // no folders the answer is an empty array.
    for (const TrackedFolder& folder : *folders)
        out.raw(folder.to_ipc_json());
    out.end_array();
    return answer(std::move(out).take());
}

Reply delete_folder(AppState& state, const Args& args) {
    auto id = args.get<std::int64_t>("id");
    if (!id) return reject_text(id.error());

    auto store = state.db();
    if (!store) return answer(fail(store.error()));
    // The folder goes first: when that fails, the return here leaves its pulls in the journal,
    // since a folder still tracked may need them.
    if (auto deleted = store->delete_folder(*id); !deleted) return answer(fail(deleted.error()));
    // Nothing would ever resolve them: their pulls wait for a folder that is gone. The folder
    // is gone whatever becomes of them.
    if (auto db_path = state.db_path.get()) {
        (void)drop_folder_pulls(pull_journal_folder(db_path->parent_path()), *id);
    }
    return answer(std::string(kNullAnswer));
}

}  // namespace vorn::commands
