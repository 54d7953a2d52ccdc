#pragma once

#include <optional>

#include "commands/command.hpp"
#include "commands/worker_pool.hpp"

namespace vorn::commands {

// Each waits for its save's turn without holding a sync thread.
std::optional<Reply> sync_title(AppState& state, const Args& args, Later later);
std::optional<Reply> sync_title_with_slot(AppState& state, const Args& args, Later later);

// At start-up, on `syncs` and never on the calling thread: each pull that a kill or a power cut
// stopped before this start is resolved in its save's turn, so that no sync of the save runs
// before it, and a save is not left mixed until its next sync.
void resolve_stopped_pulls_at_start(AppState& state, WorkerPool& syncs);

}  // namespace vorn::commands
