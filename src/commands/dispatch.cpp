#include "commands/dispatch.hpp"

#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace vorn::commands {
namespace {

// None when even this small answer finds no memory.
std::optional<Reply> out_of_memory_answer() noexcept {
    try {
        return answer(fail(AppError::internal("out of memory")));
    } catch (...) {
        return std::nullopt;
    }
}

// Nothing may escape a task: the page must get its one answer, and a worker must survive.
// None when memory ran out, in the body or while its failure was written.
std::optional<Reply> run_command(const Command& command, AppState& state,
                                 const Invocation& call) noexcept {
    try {
        const Args args = call.bytes_payload ? Args::bytes_payload(call.command)
                                             : Args(call.command, call.arguments);
        return command.run(state, args);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        try {
            return answer(fail(AppError::internal(e.what())));
        } catch (...) {
            return std::nullopt;
        }
    } catch (...) {
        try {
            return answer(fail(AppError::internal("unknown failure")));
        } catch (...) {
            return std::nullopt;
        }
    }
}

// A reply channel that throws has not answered: it is given the spare answer instead, made
// before the body ran so that it needs no memory once memory has run out.
void answer_call(const Command& command, AppState& state, Invocation& call) {
    if (!call.reply) return;
    std::optional<Reply> spare = out_of_memory_answer();
    if (std::optional<Reply> reply = run_command(command, state, call)) {
        try {
            call.reply(std::move(*reply));
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    constexpr int kSpareAnswers = 3;
    for (int tried = 0; tried < kSpareAnswers; ++tried) {
        // What the body held, or a failed answer, is free again.
        if (!spare) spare = out_of_memory_answer();
        if (!spare) continue;
        try {
            call.reply(std::move(*spare));
            return;
        } catch (const std::bad_alloc&) {
            spare.reset();
        }
    }
}

}  // namespace

WorkerPool& CommandThreads::of(CommandLane lane) {
    switch (lane) {
        case CommandLane::ServerCall:
            return server_calls_;
        case CommandLane::Sync:
            return syncs_;
        case CommandLane::Local:
            break;
    }
    return local_;
}

bool dispatch_command(Invocation invocation, AppState& state, CommandThreads& threads,
                      std::span<const Command> table) {
    const Command* command = find_command(invocation.command, table);
    if (command == nullptr) return false;
    threads.of(command->lane).post([command, &state, call = std::move(invocation)]() mutable {
        answer_call(*command, state, call);
    });
    return true;
}

Reply not_found(std::string_view command) {
    return reject_text("Command " + std::string(command) + " not found");
}

}  // namespace vorn::commands
