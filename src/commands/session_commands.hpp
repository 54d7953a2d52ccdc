/*
 * Declares the commands that read or change the session and base URL held in AppState.
 */
#pragma once

#include "commands/command.hpp"

namespace vorn::commands {

Reply sign_out(AppState& state, const Args& args);
Reply current_session(AppState& state, const Args& args);
Reply current_base_url(AppState& state, const Args& args);
Reply set_base_url(AppState& state, const Args& args);

}  // namespace vorn::commands
