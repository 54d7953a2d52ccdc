#include "commands/dispatch.hpp"

#include <exception>
#include <utility>

namespace vorn::commands {
namespace {

// Nothing may escape a task: the page must get its one answer, and a worker must survive.
Reply run_command(const Command& command, AppState& state, const Invocation& call) noexcept {
    try {
        const Args args = call.bytes_payload ? Args::bytes_payload(call.command)
                                             : Args(call.command, call.arguments);
        return command.run(state, args);
    } catch (const std::exception& e) {
        return answer(fail(AppError::internal(e.what())));
    } catch (...) {
        return answer(fail(AppError::internal("unknown failure")));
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
        Reply reply = run_command(*command, state, call);
        if (call.reply) call.reply(std::move(reply));
    });
    return true;
}

Reply not_found(std::string_view command) {
    return reject_text("Command " + std::string(command) + " not found");
}

}  // namespace vorn::commands
