#pragma once

#include <filesystem>
#include <optional>

#include "app/saved_session.hpp"
#include "error/app_error.hpp"
#include "platform/token_protection.hpp"

namespace vorn {

// A missing file means signed out (none); an unreadable one is Io; one that is not a valid
// session record is Vault "session parse: {}".
Result<std::optional<SavedSession>> load_session(const std::filesystem::path& path);
// Compact JSON with the token protected for this user on this machine, replaced atomically.
Result<void> save_session(const std::filesystem::path& path, const SavedSession& session);
// Whether a session could be sealed now: makes the token key ready (TokenProtection::
// prepare_key). Fails as the writer would, with Vault "session encode: {}".
Result<void> check_session_sealing();

// The same with a given protection (its key file and machine id), for tests and tools.
Result<std::optional<SavedSession>> load_session(const std::filesystem::path& path,
                                                 const TokenProtection& protection);
Result<void> save_session(const std::filesystem::path& path, const SavedSession& session,
                          const TokenProtection& protection);
Result<void> check_session_sealing(const TokenProtection& protection);

}  // namespace vorn
