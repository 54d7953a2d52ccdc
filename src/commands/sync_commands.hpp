#pragma once

#include <optional>

#include "commands/command.hpp"

namespace vorn::commands {

// Each waits for its save's turn without holding a sync thread.
std::optional<Reply> sync_title(AppState& state, const Args& args, Later later);
std::optional<Reply> sync_title_with_slot(AppState& state, const Args& args, Later later);

}  // namespace vorn::commands
