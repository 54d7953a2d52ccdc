// Usage: vorn-harness --data-dir DIR --stdio
//
// Starts the back end on DIR as the window's start-up does, then reads one request per line,
// {"id": any, "cmd": name, "args": value}, and writes one line per answer as it comes:
// {"id": same, "ok": true, "value": ...} or {"id": same, "ok": false, "error": ...}.
// A line longer than the window takes a message of the page (1 MiB) is refused unread, with
// the id null.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "commands/sync_commands.hpp"
#include "commands/worker_pool.hpp"
#include "json/json_value.hpp"
#include "platform/thread_budget.hpp"
#include "run.hpp"
#include "shell/app_config.hpp"
#include "shell/page_message.hpp"
#include "shell/plugins/builtins.hpp"
#include "shell/plugins/sql_helper.hpp"
#include "shell/router.hpp"

namespace vorn::harness {
namespace {

// Workers answer concurrently; each answer must reach the reader as one whole line. An answer
// is written in its pieces, so that writing it takes no memory: it may be the answer that
// memory ran out.
class LineOutput {
public:
    void write(std::string_view id_json, const commands::Reply& reply) noexcept {
        std::lock_guard lock(mutex_);
        put(R"({"id":)");
        put(id_json);
        put(reply.ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)");
        put(reply.json);
        put("}\n");
        std::fflush(stdout);
    }

private:
    static void put(std::string_view text) noexcept {
        std::fwrite(text.data(), 1, text.size(), stdout);
    }

    std::mutex mutex_;
};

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

    void route(std::string_view name, std::string args_json, const shell::ReplyFn& reply) {
        route_invocation(router_, name, std::move(args_json), kMainWindowLabel, true, reply);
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

enum class LineEnd : std::uint8_t { Line, TooLong, End };

// The next line of `input` into `line`, without its line break. A line longer than `limit`
// bytes is read to its end but not kept, so that no line takes more memory than the page's
// largest message may; `line` with that much room reserved takes none.
LineEnd read_line(std::FILE* input, std::string& line, std::size_t limit) {
    line.clear();
    bool too_long = false;
    bool read_any = false;
    for (int c = getc_unlocked(input); c != EOF; c = getc_unlocked(input)) {
        read_any = true;
        if (c == '\n') break;
        if (line.size() < limit) {
            line.push_back(static_cast<char>(c));
        } else {
            too_long = true;
        }
    }
    if (!read_any) return LineEnd::End;
    return too_long ? LineEnd::TooLong : LineEnd::Line;
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

void handle_line(std::string_view line, HeadlessShell& shell, LineOutput& output) {
    // Until the call is routed, which answers it in any case, memory that runs out is the
    // line's answer.
    std::string id_json = "null";
    shell::ReplyFn reply;
    std::string args = "null";
    std::string_view cmd;
    std::expected<json::Value, std::string> request;
    try {
        // Repeated keys keep the last one, as a generic JSON object would.
        request = json::parse(line, json::RepeatedKeys::KeepLast);
        if (!request || !request->is_object()) {
            const std::string why = request ? "request is not a JSON object" : request.error();
            output.write("null", commands::reject_text("harness: " + why));
            return;
        }
        if (const json::Value* id = request->find("id")) id_json = json::to_json(*id);
        const json::Value* name = request->find("cmd");
        if (name == nullptr || name->type != json::Type::String) {
            output.write(id_json, commands::reject_text("harness: cmd must be a string"));
            return;
        }
        cmd = name->text;
        // Written again, each key once, as the text that the page's arguments are.
        if (const json::Value* given = request->find("args")) args = json::to_json(*given);
        reply = [&output, id_json](const commands::Reply& answer) {
            output.write(id_json, answer);
        };
    } catch (const std::bad_alloc&) {
        commands::answer_out_of_memory(
            [&output, &id_json](const commands::Reply& answer) { output.write(id_json, answer); });
        return;
    }
    shell.route(cmd, std::move(args), reply);
}

// Unread, so its id is not known.
void refuse_long_line(LineOutput& output) {
    try {
        output.write("null",
                     commands::reject_text("harness: request line longer than " +
                                           std::to_string(shell::kMaxPageMessageBytes) + " bytes"));
    } catch (const std::bad_alloc&) {
        commands::answer_out_of_memory(
            [&output](const commands::Reply& answer) { output.write("null", answer); });
    }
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
        commands::resolve_stopped_pulls_at_start(state, threads.of(commands::CommandLane::Sync));
        std::string line;
        line.reserve(shell::kMaxPageMessageBytes);
        for (;;) {
            const LineEnd end = read_line(stdin, line, shell::kMaxPageMessageBytes);
            if (end == LineEnd::End) break;
            if (end == LineEnd::TooLong) {
                refuse_long_line(output);
            } else if (!is_blank(line)) {
                handle_line(line, shell, output);
            }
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
