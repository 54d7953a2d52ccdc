#include <array>

#include "commands/command.hpp"
#include "commands/title_commands.hpp"

namespace vorn::commands {
namespace {

// One row per command, in the order the page's bridge lists them does not matter: names are
// matched exactly. Families add their rows here.
constexpr auto kCommands = std::to_array<Command>({
    {"default_ryujinx_root", &default_ryujinx_root},
    {"default_save_root", &default_save_root},
    {"detect_platform", &detect_platform},
    {"list_titles", &list_titles},
});

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace vorn::commands
