#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/guarded.hpp"
#include "app/save_sync_turns.hpp"
#include "app/saved_session.hpp"
#include "error/app_error.hpp"
#include "store/local_store.hpp"

namespace vorn {

// The one piece of state the shell manages for the life of the process. Every mutable
// field has its own mutex; nobody holds two at once or one across a wait. The two file locks
// are the exception: see below.
struct AppState {
    explicit AppState(std::string built_in_base_url)
        : default_base_url(built_in_base_url), base_url(std::move(built_in_base_url)) {}

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::string default_base_url;
    Guarded<std::optional<std::filesystem::path>> db_path;
    Guarded<std::optional<std::filesystem::path>> session_path_value;
    Guarded<std::optional<std::filesystem::path>> settings_path_value;
    Guarded<std::optional<SavedSession>> session;
    Guarded<std::string> base_url;

    // Each held across a write of its file together with the matching change of `base_url` or
    // `session`, so that file and memory always agree and writes of one file take turns.
    // Taken before the field's own mutex, never while holding it.
    std::mutex settings_file_lock;
    std::mutex session_file_lock;
    // A title's turn is held for the whole of one sync of it, across its waits.
    SaveSyncTurns sync_turns;
    // Every connection that `db` opens takes its turns at the file here, held for one
    // statement at a time.
    DatabaseTurns db_turns;

    // A freshly opened connection, owned by the caller; "db not initialized" before start-up.
    Result<LocalStore> db();
    Result<std::filesystem::path> session_path() const;
    Result<std::filesystem::path> settings_path() const;
};

// Fills the state from the data directory: creates it, creates or migrates "vorn.db",
// loads "session.json" and "settings.json".
Result<void> init_paths(AppState& state, const std::filesystem::path& data_dir);

}  // namespace vorn
