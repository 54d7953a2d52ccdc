#include "commands/dispatch.hpp"

#include <exception>
#include <utility>

namespace vorn::commands {
namespace {

// Nothing may escape a task: the page must get its one answer, and a worker must survive.
Reply run_command(const Command& command, AppState& state, const Args& args) noexcept {
    try {
        return command.run(state, args);
    } catch (const std::exception& e) {
        return answer(fail(AppError::internal(e.what())));
    } catch (...) {
        return answer(fail(AppError::internal("unknown failure")));
    }
}

}  // namespace

bool dispatch_command(Invocation invocation, AppState& state, WorkerPool& pool,
                      std::span<const Command> table) {
    const Command* command = find_command(invocation.command, table);
    if (command == nullptr) return false;
    pool.post([command, &state, call = std::move(invocation)]() mutable {
        const Args args = call.bytes_payload ? Args::bytes_payload(call.command)
                                             : Args(call.command, call.arguments);
        Reply reply = run_command(*command, state, args);
        if (call.reply) call.reply(std::move(reply));
    });
    return true;
}

Reply not_found(std::string_view command) {
    return reject_text("Command " + std::string(command) + " not found");
}

}  // namespace vorn::commands
