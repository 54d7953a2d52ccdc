#pragma once

#include "shell/gtk/desktop_shell.hpp"

namespace vorn {

// Start-up: plugins, state, setup hook and command handler, the configuration built on a
// thread of its own, then the window's loop. Ends the process when the loop ends.
[[noreturn]] void run(int argc, char** argv);

// The setup hook: fills the state from the data directory or stops the process.
void setup_app(shell::AppHandle& app);

}  // namespace vorn
