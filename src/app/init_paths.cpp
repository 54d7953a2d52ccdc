#include "app/app_state.hpp"
#include "app/data_files.hpp"
#include "app/session_file.hpp"
#include "app/settings_file.hpp"
#include "platform/staged_file.hpp"
#include "platform/system_calls.hpp"

namespace vorn {

Result<void> init_paths(AppState& state, const std::filesystem::path& data_dir) {
    if (auto made = sys::create_directories(data_dir); !made) return made;
    // A settings or session write cut short by a kill leaves its temporary file behind.
    remove_left_staged_files(data_dir);

    // Opened only to create or migrate the schema; commands open their own connections.
    auto db_path = data_dir / kStoreFileName;
    if (auto store = LocalStore::open(db_path); !store) return fail(store.error());
    state.db_path.set(std::move(db_path));

    auto session_path = data_dir / kSessionFileName;
    auto session = load_session(session_path);
    if (!session) return fail(session.error());
    state.session_path_value.set(std::move(session_path));
    state.session.set(std::move(*session));

    auto settings_path = data_dir / kSettingsFileName;
    auto settings = load_settings(settings_path);
    if (!settings) return fail(settings.error());
    if (settings->base_url) state.base_url.set(std::move(*settings->base_url));
    state.settings_path_value.set(std::move(settings_path));
    return {};
}

}  // namespace vorn
