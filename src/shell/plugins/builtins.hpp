#pragma once

// The shell's built-in commands that this shell implements; every other granted one answers
// that it is not supported.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/deep_link.hpp"
#include "shell/plugins/dialog.hpp"
#include "shell/plugins/sql.hpp"
#include "shell/router.hpp"

namespace vorn::shell {

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string window_title;
};

// What only the window can do. Every call is made on the main thread, and each callback is
// called once, there, when the dialog closes.
class ShellHost {
public:
    virtual ~ShellHost() = default;
    // No paths when cancelled.
    virtual void show_open_dialog(const OpenDialogOptions& options,
                                  std::function<void(std::vector<std::string>)> chosen) = 0;
    virtual void show_save_dialog(const SaveDialogOptions& options,
                                  std::function<void(std::optional<std::string>)> chosen) = 0;
    // The index of the pressed button, none when the box was closed.
    virtual void show_message_dialog(const MessageDialogRequest& request,
                                     std::function<void(std::optional<std::size_t>)> pressed) = 0;
    virtual std::string window_title() = 0;
    virtual void toggle_maximize() = 0;
};

// Runs blocking work away from the main thread; false, and the work dropped, when too much
// already waits to run.
using SpawnBlocking = std::function<bool(std::function<void()>)>;

class ShellBuiltins final : public BuiltinCommands {
public:
    // Without a host (no window) the dialog and window commands are not supported.
    ShellBuiltins(AppInfo info, DeepLinks& links, SqlPlugin& sql, ShellHost* host,
                  SpawnBlocking spawn)
        : info_(std::move(info)), links_(links), sql_(sql), host_(host), spawn_(std::move(spawn)) {}

    void run(std::string_view command, const json::Value& args, ReplyFn reply) override;

private:
    bool run_dialog(std::string_view command, const json::Value& args, ReplyFn& reply);
    bool run_sql(std::string_view command, const json::Value& args, ReplyFn& reply);

    AppInfo info_;
    DeepLinks& links_;
    SqlPlugin& sql_;
    ShellHost* host_;
    SpawnBlocking spawn_;
};

}  // namespace vorn::shell
