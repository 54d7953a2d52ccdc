#pragma once

// The commands that only look at the local disk and the environment.

#include "commands/command.hpp"

namespace vorn::commands {

Reply default_save_root(AppState& state, const Args& args);
Reply default_ryujinx_root(AppState& state, const Args& args);
Reply detect_platform(AppState& state, const Args& args);
Reply list_titles(AppState& state, const Args& args);

}  // namespace vorn::commands
