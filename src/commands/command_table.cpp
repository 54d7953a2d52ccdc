/*
 * Binds each command name to the function that answers it and, where a row names one, to the lane
 * whose threads run it. dispatch_command looks a call up here unless it is handed another table,
 * posts it to that row's lane, and tells from the type of the function whether the command may
 * answer later.
 */
#include <array>

#include "commands/api_commands.hpp"
#include "commands/command.hpp"
#include "commands/folder_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/sync_commands.hpp"
#include "commands/title_commands.hpp"

namespace vorn::commands {
namespace {

// One row per command; names are matched exactly, so the order of the rows does not matter.
constexpr std::array kCommands{
    Command{"sign_out", sign_out},
    Command{"current_session", current_session},
    Command{"current_base_url", current_base_url},
    Command{"set_base_url", set_base_url},
    Command{"add_folder", add_folder},
    Command{"list_folders", list_folders},
    Command{"delete_folder", delete_folder},
    Command{"default_ryujinx_root", default_ryujinx_root},
    Command{"default_save_root", default_save_root},
    Command{"detect_platform", detect_platform},
    Command{"list_titles", list_titles},
    Command{"pair_device", pair_device, CommandLane::ServerCall},
    Command{"match_game", match_game, CommandLane::ServerCall},
    Command{"pending_conflicts", pending_conflicts, CommandLane::ServerCall},
    Command{"resolve_conflict", resolve_conflict, CommandLane::ServerCall},
    Command{"sync_title", sync_title, CommandLane::Sync},
    Command{"sync_title_with_slot", sync_title_with_slot, CommandLane::Sync},
};

}  // namespace

// The span views a constant with static storage, so the row pointers that queued tasks keep stay
// valid.
std::span<const Command> command_table() {
    return kCommands;
}

}  // namespace vorn::commands
