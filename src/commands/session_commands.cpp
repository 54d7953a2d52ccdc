#include "commands/session_commands.hpp"

#include <cerrno>
#include <mutex>

#include "app/app_state.hpp"
#include "app/settings_file.hpp"
#include "json/json_writer.hpp"
#include "platform/system_calls.hpp"

namespace vorn::commands {

Reply sign_out(AppState& state, const Args&) {
    // A pairing finishing now either lands before this sign-out or after it, never between
    // the memory and the file.
    std::lock_guard changing(state.session_file_lock);
    // Signed out for this run even when the file below cannot be removed.
    state.session.set(std::nullopt);
    auto path = state.session_path();
    if (!path) return answer(fail(path.error()));
    if (auto removed = sys::unlink(*path); !removed && removed.error().os_code() != ENOENT) {
        return answer(fail(removed.error()));
    }
    return answer(std::string(kNullAnswer));
}

Reply current_session(AppState& state, const Args&) {
    auto session = state.session.get();
    return answer(session ? session->to_ipc_json() : std::string(kNullAnswer));
}

Reply current_base_url(AppState& state, const Args&) {
    return answer(json::quote(state.base_url.get()));
}

Reply set_base_url(AppState& state, const Args& args) {
    auto url = args.get<std::string>("url");
    if (!url) return reject_text(url.error());

    auto path = state.settings_path();
    if (!path) return answer(fail(path.error()));
    // The default is stored as none, so later runs follow the built-in default of the
    // program that runs then.
    AppSettings settings;
    if (*url != state.default_base_url) settings.base_url = *url;
    // Write and memory change as one step: the URL in memory is always the one last written.
    std::lock_guard changing(state.settings_file_lock);
    if (auto saved = save_settings(*path, settings); !saved) return answer(fail(saved.error()));
    // Memory changes only once the file holds the new choice.
    state.base_url.set(std::move(*url));
    return answer(std::string(kNullAnswer));
}

}  // namespace vorn::commands
