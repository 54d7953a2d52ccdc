// Usage: vorn-harness --data-dir DIR --stdio
//
// Starts the back end on DIR as the window's start-up does, then reads one request per line,
// {"id": any, "cmd": name, "args": value}, and writes one line per answer as it comes:
// {"id": same, "ok": true, "value": ...} or {"id": same, "ok": false, "error": ...}.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "commands/worker_pool.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "platform/thread_budget.hpp"
#include "run.hpp"
#include "shell/app_config.hpp"
#include "shell/plugins/builtins.hpp"
#include "shell/plugins/sql_helper.hpp"
#include "shell/router.hpp"

namespace vorn::harness {
namespace {

// Workers answer concurrently; each answer must reach the reader as one whole line.
class LineOutput {
public:
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

std::string answer_line(std::string_view id_json, const commands::Reply& reply) {
    json::Writer out;
    out.begin_object().key("id").raw(id_json).key("ok").boolean(reply.ok);
    out.key(reply.ok ? "value" : "error").raw(reply.json).end_object();
    return std::move(out).take();
}

// The window's routing without the window: the same access rules and dispatcher, and the
// shell's built-in commands that need no window.
class HeadlessShell {
public:
    HeadlessShell(const ApplicationContext& context, const std::filesystem::path& data_dir,
                  AppState& state, commands::CommandThreads& threads)
        : links_(deep_link_schemes(context.config)),
          sql_([data_dir]() -> Result<std::filesystem::path> { return data_dir; }),
          builtins_(shell::AppInfo{context.config.product_name, context.config.version,
                                   context.config.identifier, context.config.windows[0].title},
                    links_, sql_, nullptr,
                    [this](std::function<void()> work) {
                        return plugin_work_.try_post(std::move(work),
                                                     thread_budget::kPluginCallsWaiting);
                    }),
          router_{context.access, command_dispatch(state, threads), builtins_} {}
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    void route(std::string_view name, json::Value args, shell::ReplyFn reply) {
        route_invocation(router_, name, std::move(args), kMainWindowLabel, true, std::move(reply));
    }

private:
    shell::DeepLinks links_;
    shell::SqlPlugin sql_;
    shell::ShellBuiltins builtins_;
    shell::Router router_;
    // Last, so that every call sent before the input ended is answered before the page's
    // databases close.
    commands::WorkerPool plugin_work_{thread_budget::kPluginCalls};
};

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

void handle_line(std::string_view line, HeadlessShell& shell, LineOutput& output) {
    // Repeated keys keep the last one, as a generic JSON object would.
    auto request = json::parse(line, json::RepeatedKeys::KeepLast);
    if (!request || !request->is_object()) {
        const std::string why = request ? "request is not a JSON object" : request.error();
        output.write(answer_line("null", commands::reject_text("harness: " + why)));
        return;
    }
    const json::Value* id = request->find("id");
    std::string id_json = id != nullptr ? json::to_json(*id) : "null";
    const json::Value* cmd = request->find("cmd");
    if (cmd == nullptr || cmd->type != json::Type::String) {
        output.write(answer_line(id_json, commands::reject_text("harness: cmd must be a string")));
        return;
    }
    const json::Value* args = request->find("args");

    shell.route(cmd->text, args != nullptr ? *args : json::Value{},
                [&output, id_json](const commands::Reply& reply) {
                    output.write(answer_line(id_json, reply));
                });
}

int usage() {
    std::fputs("usage: vorn-harness --data-dir DIR --stdio\n", stderr);
    return 2;
}

int run(int argc, char** argv) {
    std::filesystem::path data_dir;
    bool stdio = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (arg == "--stdio") {
            stdio = true;
        } else {
            return usage();
        }
    }
    if (data_dir.empty() || !stdio) return usage();

    AppState state(VORN_DEFAULT_BASE_URL);
    if (auto ready = init_paths(state, data_dir); !ready) {
        std::fprintf(stderr, "init paths: %s\n", ready.error().debug().c_str());
        return 1;
    }

    LineOutput output;
    {
        auto context = build_application_context(shell::EmbeddedAssets{});
        if (!context) {
            std::fprintf(stderr, "building the application configuration failed: %s\n",
                         context.error().c_str());
            return 101;
        }
        commands::CommandThreads threads;
        HeadlessShell shell(*context, data_dir, state, threads);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!is_blank(line)) handle_line(line, shell, output);
        }
    }  // the threads finish every task they were given before they are gone
    return 0;
}

}  // namespace
}  // namespace vorn::harness

int main(int argc, char** argv) {
    if (auto status = vorn::shell::run_sql_helper_if_asked(argc, argv)) return *status;
    return vorn::harness::run(argc, argv);
}
