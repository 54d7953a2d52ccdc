#include "commands/sync_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "platform/heap.hpp"
#include "saves/lexical_paths.hpp"
#include "saves/ryujinx_title.hpp"
#include "sync/sync_engine.hpp"

namespace vorn::commands {
namespace {

// Runs `engine` with the store, the folder, a fresh client and the device id; the store
// stays open until the engine is done.
template <class Engine>
Reply run_sync(AppState& state, std::int64_t folder_id, const RyujinxTitle& title,
               Engine&& engine) {
    auto store = state.db();
    if (!store) return answer(fail(store.error()));
    auto folders = store->list_folders();
    if (!folders) return answer(fail(folders.error()));
    auto folder = std::find_if(folders->begin(), folders->end(),
                               [&](const TrackedFolder& f) { return f.id == folder_id; });
    if (folder == folders->end()) {
        return answer(fail(AppError::bad_input("no folder " + std::to_string(folder_id))));
    }
    // The page names the directory that the engine packs, overwrites and prunes; keep it
    // within the folder the user chose.
    if (!lies_below_folder(folder->path, title.subtree_path)) {
        return answer(
            fail(AppError::bad_input("title path outside folder " + std::to_string(folder_id))));
    }

    // The session and the save are read afresh once a sync of the same save has finished.
    const auto turn = state.sync_turns.wait_for_turn(title.subtree_path);
    ApiClient api = api_client_from_state(state);
    std::optional<std::int64_t> device_id;
    if (auto session = state.session.get()) device_id = session->device_id;
    auto db_path = state.db_path.get();
    SyncContext context{device_id, api, *store, db_path ? db_path->parent_path() : ""};

    auto outcome = engine(context, *folder);
    release_free_heap();
    if (!outcome) return answer(fail(outcome.error()));
    return answer(outcome->to_json());
}

}  // namespace

Reply sync_title(AppState& state, const Args& args) {
    auto folder_id = args.get<std::int64_t>("folderId");
    if (!folder_id) return reject_text(folder_id.error());
    auto title = args.get<RyujinxTitle>("title");
    if (!title) return reject_text(title.error());

    return run_sync(state, *folder_id, *title,
                    [&](SyncContext& context, const TrackedFolder& folder) {
                        return sync_one_title(context, folder, *title);
                    });
}

Reply sync_title_with_slot(AppState& state, const Args& args) {
    auto folder_id = args.get<std::int64_t>("folderId");
    if (!folder_id) return reject_text(folder_id.error());
    auto title = args.get<RyujinxTitle>("title");
    if (!title) return reject_text(title.error());
    auto slot = args.get<SlotRef>("slot");
    if (!slot) return reject_text(slot.error());

    return run_sync(state, *folder_id, *title,
                    [&](SyncContext& context, const TrackedFolder& folder) {
                        return sync_one_title_with_slot(context, folder, *title, *slot);
                    });
}

}  // namespace vorn::commands
