#include "commands/sync_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "archive/pull_recovery.hpp"
#include "platform/heap.hpp"
#include "saves/lexical_paths.hpp"
#include "saves/ryujinx_title.hpp"
#include "sync/pull_journal.hpp"
#include "sync/sync_engine.hpp"

namespace vorn::commands {
namespace {

// The sync once its save's turn has come: the store, a fresh client and the device id, then
// the engine. The store stays open until the engine is done.
template <class Engine>
Reply run_sync(AppState& state, const TrackedFolder& folder, Engine& engine) {
    auto opened = state.db();
    if (!opened) return answer(fail(opened.error()));
    LocalStore& store = *opened;
    ApiClient api = api_client_from_state(state);
    std::optional<std::int64_t> device_id;
    if (auto session = state.session.get()) device_id = session->device_id;
    auto db_path = state.db_path.get();
    SyncContext context{device_id, api, store, db_path ? db_path->parent_path() : ""};

    auto outcome = engine(context, folder);
    release_free_heap();
    if (!outcome) return answer(fail(outcome.error()));
    return answer(outcome->to_json());
}

// The tracked folder with that id. The store is closed again at once: a sync waiting for its
// save's turn holds no connection, so that any number of them may wait.
Result<TrackedFolder> find_folder(AppState& state, std::int64_t folder_id) {
    auto store = state.db();
    if (!store) return fail(store.error());
    auto folders = store->list_folders();
    if (!folders) return fail(folders.error());
    auto folder = std::find_if(folders->begin(), folders->end(),
                               [&](const TrackedFolder& f) { return f.id == folder_id; });
    if (folder == folders->end()) {
        return fail(AppError::bad_input("no folder " + std::to_string(folder_id)));
    }
    return std::move(*folder);
}

// Finds the folder, then asks for the save's turn: a sync of a busy save waits without a thread
// or a connection, and runs on a sync thread again once the sync before it has finished.
template <class Engine>
std::optional<Reply> start_sync(AppState& state, std::int64_t folder_id, const RyujinxTitle& title,
                                Later later, Engine engine) {
    auto folder = find_folder(state, folder_id);
    if (!folder) return answer(fail(folder.error()));
    // The page names the directory that the engine packs, overwrites and prunes; keep it
    // within the folder the user chose.
    if (!lies_below_folder(folder->path, title.subtree_path)) {
        return answer(
            fail(AppError::bad_input("title path outside folder " + std::to_string(folder_id))));
    }

    // The store, the session and the save are read afresh once a sync of the same save has
    // finished. The rest keeps the turn until it has run.
    state.sync_turns.when_free(
        title.subtree_path, [&state, later = std::move(later), folder = std::move(*folder),
                             engine = std::move(engine)](SaveSyncTurns::Turn turn) mutable {
            std::move(later).resume(
                [&state, folder = std::move(folder), engine = std::move(engine),
                 turn = std::move(turn)]() mutable { return run_sync(state, folder, engine); });
        });
    return std::nullopt;
}

}  // namespace

void resolve_stopped_pulls_at_start(AppState& state, WorkerPool& syncs) {
    syncs.post([&state, &syncs] {
        const auto db_path = state.db_path.get();
        if (!db_path) return;
        const std::filesystem::path journals = pull_journal_folder(db_path->parent_path());
        auto stopped = list_stopped_pulls(journals);
        if (!stopped) return;
        for (StoppedPull& pull : *stopped) {
            const std::filesystem::path save = pull.save;
            state.sync_turns.when_free(save, [&state, &syncs, journals, pull = std::move(pull)](
                                                 SaveSyncTurns::Turn turn) mutable {
                syncs.post([&state, journals, pull = std::move(pull), turn = std::move(turn)] {
                    auto store = state.db();
                    if (!store) return;
                    // Where it fails, the next sync of the save tries again and says why.
                    (void)resolve_pull_at_start(*store, journals, pull);
                });
            });
        }
    });
}

std::optional<Reply> sync_title(AppState& state, const Args& args, Later later) {
    auto folder_id = args.get<std::int64_t>("folderId");
    if (!folder_id) return reject_text(folder_id.error());
    auto title = args.get<RyujinxTitle>("title");
    if (!title) return reject_text(title.error());

    return start_sync(state, *folder_id, *title, std::move(later),
                      [title = *title](SyncContext& context, const TrackedFolder& folder) {
                          return sync_one_title(context, folder, title);
                      });
}

std::optional<Reply> sync_title_with_slot(AppState& state, const Args& args, Later later) {
    auto folder_id = args.get<std::int64_t>("folderId");
    if (!folder_id) return reject_text(folder_id.error());
    auto title = args.get<RyujinxTitle>("title");
    if (!title) return reject_text(title.error());
    auto slot = args.get<SlotRef>("slot");
    if (!slot) return reject_text(slot.error());

    return start_sync(
        state, *folder_id, *title, std::move(later),
        [title = *title, slot = *slot](SyncContext& context, const TrackedFolder& folder) {
            return sync_one_title_with_slot(context, folder, title, slot);
        });
}

}  // namespace vorn::commands
