#pragma once

#include "commands/command.hpp"

namespace vorn::commands {

Reply sync_title(AppState& state, const Args& args);
Reply sync_title_with_slot(AppState& state, const Args& args);

}  // namespace vorn::commands
