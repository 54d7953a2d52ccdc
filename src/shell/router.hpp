#pragma once

// The one road from a page call to whatever answers it: the ACL for the shell's own
// "plugin:" commands, the program's dispatcher for everything else.

#include <functional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "json/json_value.hpp"
#include "shell/acl.hpp"

namespace vorn::shell {

// Called exactly once per call, from any thread.
using ReplyFn = std::function<void(commands::Reply)>;

// The program's dispatcher: false (and `reply` untouched) when the name is none of its commands.
// `args_json` is the JSON text of the arguments.
using ProgramDispatch =
    std::function<bool(std::string_view name, std::string args_json, ReplyFn reply)>;

// The shell's built-in commands, reached only once the ACL has allowed them.
class BuiltinCommands {
public:
    virtual ~BuiltinCommands() = default;
    // `command` is the full name, "plugin:group|name".
    virtual void run(std::string_view command, const json::Value& args, ReplyFn reply) = 0;
};

struct Router {
    const AccessState& access;
    ProgramDispatch program;
    BuiltinCommands& builtins;
};

// Answers through `reply` exactly once, however memory runs out: a road that ran out before it
// answered is answered with the internal error "out of memory". `args_json` is the JSON text of
// the arguments: the program's commands get it as it is, the built-in ones parsed.
void route_invocation(const Router& router, std::string_view name, std::string args_json,
                      std::string_view window_label, bool local_origin,
                      const ReplyFn& reply) noexcept;

// The shell's rejection texts; "not found" is the dispatcher's own.
std::string not_allowed_text(std::string_view command);
std::string unsupported_text(std::string_view command);
// The dispatcher's own wording for an argument it cannot read, for the shell's own readers.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);

}  // namespace vorn::shell
