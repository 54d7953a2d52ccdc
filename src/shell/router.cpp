/*
 * Brings one page call to its answer and words the refusals. A name goes to the program's
 * dispatcher only when it lacks the "plugin:" prefix and the grants do not check the program's
 * commands. Any other call must pass the ACL and have its arguments parsed before the built-in
 * commands run it.
 */
#include "shell/router.hpp"

#include "commands/dispatch.hpp"
#include "shell/page_message.hpp"

#include <new>
#include <utility>

namespace vorn::shell {

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}
std::string unsupported_text(std::string_view command) {
    return "Command " + std::string(command) + " is not supported by this shell";
}
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

void route_invocation(const Router& router, std::string_view name, std::string args_json,
                      std::string_view window_label, bool local_origin,
                      const ReplyFn& reply) noexcept {
    // Each road is handed a copy of `reply`: one that ran out of memory before it answered
    // leaves this one to say so.
    try {
        constexpr std::string_view kBuiltinPrefix = "plugin:";
        if (!name.starts_with(kBuiltinPrefix) && !router.access.grants.check_app_commands) {
            // False means that nothing has answered yet, so the reply below is the only one.
            if (!router.program(name, std::move(args_json), reply))
                reply(commands::not_found(name));
            return;
        }
        CallSite caller{.window_label = window_label,
                        .webview_label = window_label,
                        .local_origin = local_origin,
                        .page_url = {}};
        // Asked before the arguments are parsed, so a refused call learns nothing about their
        // form.
        if (!is_allowed(router.access, name, caller)) {
            reply(commands::reject_text(not_allowed_text(name)));
            return;
        }
        auto args = json::parse(args_json);
        if (!args) {
            reply(commands::reject_text(kMalformedMessage));
            return;
        }
        router.builtins.run(name, *args, reply);
    } catch (const std::bad_alloc&) {
        // Only exhausted memory is caught; another exception would end the process, since the
        // function is noexcept.
        commands::answer_out_of_memory(reply);
    }
}

}  // namespace vorn::shell
