#pragma once

#include <filesystem>
#include <optional>

#include "app/app_error.hpp"
#include "app/saved_session.hpp"

namespace vorn {

// A missing file means signed out (none); an unreadable one is Io; one that is not a valid
// session record is Vault "session parse: {}".
Result<std::optional<SavedSession>> load_session(const std::filesystem::path& path);
// Compact JSON with the token protected for this user on this machine, replaced atomically.
Result<void> save_session(const std::filesystem::path& path, const SavedSession& session);

}  // namespace vorn
