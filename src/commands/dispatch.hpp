#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "commands/waiting_bytes.hpp"
#include "commands/worker_pool.hpp"
#include "platform/thread_budget.hpp"

namespace vorn {
struct AppState;
}

namespace vorn::commands {

// The threads of the page's commands: a pool for each lane, so that a command never waits
// behind commands that wait on something else, each as large as the thread budget allows, and
// for each lane the bound on what its waiting calls hold.
class CommandThreads {
public:
    WorkerPool& of(CommandLane lane);
    WaitingBytes& waiting(CommandLane lane);

private:
    // Before the pools, so that they outlive the tasks that hold charges on them.
    WaitingBytes local_waiting_{thread_budget::kCommandBytesWaiting};
    WaitingBytes server_calls_waiting_{thread_budget::kCommandBytesWaiting};
    WaitingBytes syncs_waiting_{thread_budget::kCommandBytesWaiting};
    WorkerPool local_{thread_budget::kLocalCommands};
    WorkerPool server_calls_{thread_budget::kServerCalls};
    WorkerPool syncs_{thread_budget::kSyncs};
};

// One call of the page, as the shell (or the harness) hands it over.
struct Invocation {
    std::string command;
    // The JSON text of the arguments, as the page sent them; ignored when the call carried raw
    // bytes instead. Kept as text until the command reads it: a large text's parsed form takes
    // many times its size.
    std::string arguments = "null";
    bool bytes_payload = false;
    // Called once, on a worker thread, with the answer or the rejection (or on the caller's
    // thread, with the refusal of a call that would wait beyond its lane's bound, or with an
    // internal error when memory runs out before the task is queued); called once more, with an
    // internal error, only when it threw std::bad_alloc before it answered.
    std::move_only_function<void(Reply)> reply{};
};

// Runs on the caller's thread and never waits for a command. An exact, case-sensitive match
// in `table` moves the invocation into a task on the threads of the command's lane and returns
// true: from then on the call is answered exactly once, however memory runs out. A call is
// charged what it holds (kWaitingCallBytes and its arguments' text) until it runs, and for a
// command that waits without a thread, until its rest runs; one whose charge would pass its
// lane's bound is refused at once with the shell's text "too many {lane} calls are waiting
// already; ...". Otherwise returns false and drops the invocation unanswered: the caller
// rejects it as not found. `state`, `threads` and `table` must outlive every task posted.
bool dispatch_command(Invocation invocation, AppState& state, CommandThreads& threads,
                      std::span<const Command> table = command_table()) noexcept;

// The caller's rejection of a name that no command has.
Reply not_found(std::string_view command);
// The refusal of a call beyond what may wait on `lane`.
Reply too_many_waiting(CommandLane lane);

}  // namespace vorn::commands
