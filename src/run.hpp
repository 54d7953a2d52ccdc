#pragma once

// The program's assembly: the state, the command dispatcher and a shell around them. The
// desktop client runs it in its window; the headless harness builds the same dispatch.

#include <string>
#include <utility>

#include "commands/dispatch.hpp"
#include "shell/gtk/desktop_shell.hpp"
#include "shell/router.hpp"

namespace vorn {

// The page's calls of the program's own commands, each run as a task on `threads`.
inline shell::ProgramDispatch command_dispatch(AppState& state, commands::CommandThreads& threads) {
    return [&state, &threads](std::string_view name, std::string args, shell::ReplyFn reply) {
        return commands::dispatch_command(commands::Invocation{.command = std::string(name),
                                                               .arguments = std::move(args),
                                                               .bytes_payload = false,
                                                               .reply = std::move(reply)},
                                          state, threads);
    };
}

// Start-up: plugins, state, setup hook and command handler, the configuration built on a
// thread of its own, then the window's loop. Ends the process when the loop ends.
[[noreturn]] void run(int argc, char** argv);

// The setup hook: fills the state from the data directory or stops the process.
void setup_app(shell::AppHandle& app);

}  // namespace vorn
