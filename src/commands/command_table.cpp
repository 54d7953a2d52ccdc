#include <array>

#include "commands/command.hpp"

namespace vorn::commands {
namespace {

// One row per command, in the order the page's bridge lists them does not matter: names are
// matched exactly. Families add their rows here.
constexpr std::array<Command, 0> kCommands{};

}  // namespace

std::span<const Command> command_table() {
    return kCommands;
}

}  // namespace vorn::commands
