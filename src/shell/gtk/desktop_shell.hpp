#pragma once

// The desktop shell over GTK and WebKitGTK. This header is free of GTK so that start-up
// code can use it; only the files beside it include the toolkit.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "shell/app_config.hpp"
#include "shell/router.hpp"

namespace vorn::shell {

enum class Plugin : unsigned char { SingleInstance, DeepLink, Dialog, Sql };

// What the setup hook receives: the managed state and the configuration's identifier.
struct AppHandle {
    AppState& state;
    std::string_view identifier;
};

// Runs once on the main thread when the loop is ready, after the window exists and before
// any page call is routed.
using SetupHook = std::function<void(AppHandle&)>;

class ShellBuilder {
public:
    // Plugins start in the order they are registered.
    ShellBuilder& plugin(Plugin plugin);
    ShellBuilder& manage(std::shared_ptr<AppState> state);
    ShellBuilder& setup(SetupHook hook);
    ShellBuilder& invoke_handler(ProgramDispatch dispatch);

    // Builds the window from `context` and runs the loop until it ends; answers the exit
    // status, or why the shell could not be built. `arguments` is the whole command line.
    // Once the loop has ended the caller ends the process: the shell's own threads may still
    // be busy, and are not waited for.
    std::expected<int, std::string> run(ApplicationContext context,
                                        std::vector<std::string> arguments);

private:
    std::vector<Plugin> plugins_;
    std::shared_ptr<AppState> state_;
    SetupHook setup_;
    ProgramDispatch dispatch_;
};

}  // namespace vorn::shell
