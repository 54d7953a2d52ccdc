#pragma once

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {

// The back end in this process: state on a fresh data directory, called through the real
// dispatcher exactly as the shell calls it. Not started until `start()`, so tests can show
// what a command does before it would touch the files or the store.
class Backend {
public:
    Backend() : state_(VORN_DEFAULT_BASE_URL) {}

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    AppState& state() { return state_; }

    Result<void> start() { return init_paths(state_, data_dir()); }

    // Tracks a Ryujinx folder beside the data directory whose one title's save holds a file;
    // answers the folder's path, or none when the store refused it.
    std::optional<std::filesystem::path> track_saves_folder() {
        const std::filesystem::path folder = dir_.path() / "saves";
        const commands::Reply added =
            call("add_folder", R"({"path":)" + json::quote(folder.string()) +
                                   R"(,"label":"Saves","platform":"ryujinx"})");
        if (!added.ok) return std::nullopt;
        std::filesystem::create_directories(folder / "0100000000001000" / "0");
        std::ofstream(folder / "0100000000001000" / "0" / "a.sav") << "save";
        return folder;
    }

    // Waits for the one answer; a name no command has gets the caller's not-found rejection.
    commands::Reply call(std::string_view name, std::string_view args_json = "{}") {
        return send(name, args_json).get();
    }

    commands::Reply call(commands::Invocation invocation) {
        return send(std::move(invocation)).get();
    }

    // Dispatches without waiting: the answer arrives in the future.
    std::future<commands::Reply> send(std::string_view name, std::string_view args_json = "{}") {
        auto args = json::parse(args_json, json::RepeatedKeys::KeepLast);
        if (!args) return ready(commands::reject_text("test: bad arguments: " + args.error()));
        return send(
            commands::Invocation{.command = std::string(name), .arguments = json::to_json(*args)});
    }

    std::future<commands::Reply> send(commands::Invocation invocation) {
        auto answered = std::make_shared<std::promise<commands::Reply>>();
        auto reply = answered->get_future();
        const std::string name = invocation.command;
        invocation.reply = [answered](commands::Reply r) { answered->set_value(std::move(r)); };
        if (!commands::dispatch_command(std::move(invocation), state_, threads_)) {
            return ready(commands::not_found(name));
        }
        return reply;
    }

private:
    static std::future<commands::Reply> ready(commands::Reply reply) {
        std::promise<commands::Reply> answered;
        answered.set_value(std::move(reply));
        return answered.get_future();
    }

    TempDir dir_;
    AppState state_;
    commands::CommandThreads threads_;
};

}  // namespace vorn

namespace vorn::commands {

inline void PrintTo(const Reply& reply, std::ostream* out) {
    *out << (reply.ok ? "ok " : "rejected ") << reply.json;
}

inline Reply value(std::string json) {
    return Reply{true, std::move(json)};
}
inline Reply rejected(std::string json) {
    return Reply{false, std::move(json)};
}

}  // namespace vorn::commands
