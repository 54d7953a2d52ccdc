#include <array>

#include "commands/api_commands.hpp"
#include "commands/command.hpp"

namespace vorn::commands {
namespace {

// One row per command, in the order the page's bridge lists them does not matter: names are
// matched exactly. Families add their rows here.
constexpr std::array<Command, 4> kCommands{{
    {"pair_device", &pair_device},
    {"match_game", &match_game},
    {"pending_conflicts", &pending_conflicts},
    {"resolve_conflict", &resolve_conflict},
}};

}  // namespace

std::span<const Command> command_table() {
    return kCommands;
}

}  // namespace vorn::commands
