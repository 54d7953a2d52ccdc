#pragma once

// What every command of the page is made of: its name, how it takes its arguments, and the
// one reply it sends. The table of commands lives in command_table.cpp; each family of
// commands (session, folders, api, titles, sync) has its own file beside it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/app_error.hpp"
#include "json/json_record.hpp"
#include "json/json_value.hpp"

namespace vorn {
struct AppState;
}

namespace vorn::commands {

// The one answer of an invocation. `json` is the answer value when `ok`, else the rejection
// value: a JSON string for the shell's own rejections, the AppError object for the rest.
struct Reply {
    bool ok = false;
    std::string json;

    friend bool operator==(const Reply&, const Reply&) = default;
};

// Success with a JSON value (already written), or the AppError object.
Reply answer(const Result<std::string>& result);
// The answer of a command that has no result, or whose optional result is empty.
inline constexpr std::string_view kNullAnswer = "null";

// The shell's own rejection: a JSON string.
Reply reject_text(std::string_view text);

// The internal error "out of memory"; none when even it finds no memory. It takes one
// allocation: while memory keeps running out, an answer that takes several may never come
// together.
std::optional<Reply> out_of_memory_answer() noexcept;

// Answers "out of memory" through `channel`: with `spare`, made while there was memory, else
// with an answer made afresh, and again while either runs out (what a failed try took is free
// again). A channel that throws anything else may have answered, so it is not tried again.
// Unanswered only when memory never comes back.
template <class Channel>
void answer_out_of_memory(Channel&& channel, std::optional<Reply> spare = std::nullopt) noexcept {
    constexpr int kTries = 3;
    for (int tried = 0; tried < kTries; ++tried) {
        if (!spare) spare = out_of_memory_answer();
        if (!spare) continue;
        try {
            channel(std::move(*std::exchange(spare, std::nullopt)));
            return;
        } catch (const std::bad_alloc&) {
        } catch (...) {
            return;  // whether it answered is not known: never twice
        }
    }
}

// A reader of one invocation's arguments, as the page sent them. It borrows the text or the
// value, which must outlive it. From text each key is parsed alone as it is read, so that a
// body holds its arguments' text and what it took from them, never the tree of the whole.
class Args {
public:
    Args(std::string_view command, std::string_view json_text)
        : command_(command), source_(json_text) {}
    Args(std::string_view command, const json::Value& value) : command_(command), source_(&value) {}
    // A call that carried raw bytes instead of a JSON object.
    static Args bytes_payload(std::string_view command);

    // Reads `key` with the record rules of T. The error is the whole rejection text:
    // "invalid args `{key}` for command `{command}`: {detail}".
    template <class T>
    std::expected<T, std::string> get(std::string_view key) const {
        if (std::holds_alternative<std::monostate>(source_)) {
            return std::unexpected(
                invalid(key, "command " + command_ + " expected a value for key " +
                                 std::string(key) + " but the IPC call used a bytes payload"));
        }
        json::Value parsed;
        auto found = member(key, parsed);
        if (!found) return std::unexpected(invalid(key, found.error()));
        if (*found == nullptr) {
            return std::unexpected(
                invalid(key, "command " + command_ + " missing required key " + std::string(key)));
        }
        auto read = json::read_value<T>(**found);
        if (!read) return std::unexpected(invalid(key, read.error()));
        return std::move(*read);
    }

    const std::string& command() const { return command_; }

private:
    explicit Args(std::string_view command) : command_(command) {}

    std::string invalid(std::string_view key, const std::string& detail) const {
        return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail;
    }
    // The first member named `key` of the arguments object (parsed into `parsed` when read
    // from text); nullptr when there is none or the arguments are no object. The error is the
    // reader's description of text that is not JSON.
    std::expected<const json::Value*, std::string> member(std::string_view key,
                                                          json::Value& parsed) const;

    std::string command_;
    // None for a bytes payload.
    std::variant<std::monostate, std::string_view, const json::Value*> source_;
};

// A command body: runs on a worker thread, takes its arguments in table order and replies.
using CommandFn = Reply (*)(AppState& state, const Args& args);

// The rest of a command whose body waits for something without holding its thread.
using Rest = std::move_only_function<Reply()>;

// What a body that waits without holding its thread answers with later. The body hands it on
// to what it waits for and returns no answer; that calls `resume` once with the rest of the
// command, which runs on the command's own threads, caught as a body is, and gives the answer:
// on this thread right after the body when resumed before the body returned, else queued.
class Later {
public:
    using Resume = std::move_only_function<void(Rest)>;
    explicit Later(Resume resume) : resume_(std::move(resume)) {}

    void resume(Rest rest) && { std::exchange(resume_, nullptr)(std::move(rest)); }

private:
    Resume resume_;
};

// A body that may wait without holding its thread: its answer, or none once it has handed
// `later` on.
using WaitingCommandFn = std::optional<Reply> (*)(AppState& state, const Args& args, Later later);

// What a command's body may wait on, which decides the threads it runs on.
enum class CommandLane : std::uint8_t {
    Local,       // files, the store and save folders only
    ServerCall,  // one call to the server
    Sync,        // a title's sync: the server, and an archive in memory
};

struct Command {
    std::string_view name;
    std::variant<CommandFn, WaitingCommandFn> run;
    CommandLane lane = CommandLane::Local;
};

// The program's commands, matched by exact name.
std::span<const Command> command_table();
const Command* find_command(std::string_view name,
                            std::span<const Command> table = command_table());

}  // namespace vorn::commands
