/*
 * Gives out the database connection and the two file paths, each an internal error until its path
 * has been set.
 */
#include "app/app_state.hpp"

namespace vorn {

Result<LocalStore> AppState::db() {
    // A copy, so the field's mutex is free again before the file is opened.
    auto path = db_path.get();
    if (!path) return fail(AppError::internal("db not initialized"));
    return LocalStore::open(*path, db_turns);
}

Result<std::filesystem::path> AppState::session_path() const {
    auto path = session_path_value.get();
    if (!path) return fail(AppError::internal("session path not initialized"));
    return *path;
}

Result<std::filesystem::path> AppState::settings_path() const {
    auto path = settings_path_value.get();
    if (!path) return fail(AppError::internal("settings path not initialized"));
    return *path;
}

}  // namespace vorn
