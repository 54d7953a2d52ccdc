#pragma once

// The commands that are one call of the server's API each.

#include "commands/command.hpp"

namespace vorn::commands {

// "code", "label": claims the pairing code; the session goes to the file first, then memory.
Reply pair_device(AppState& state, const Args& args);
// "filename", "platform": the server's match, written again.
Reply match_game(AppState& state, const Args& args);
Reply pending_conflicts(AppState& state, const Args& args);
// "slotId", "body": the body goes to the server with only its three keys, in order.
Reply resolve_conflict(AppState& state, const Args& args);

}  // namespace vorn::commands
