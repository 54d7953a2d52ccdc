#include "commands/dispatch.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn::commands {
namespace {

// Nothing may escape a task: the page must get its one answer, and a worker must survive.
template <class Body>
auto run_caught(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return answer(fail(AppError::internal(e.what())));
    } catch (...) {
        return answer(fail(AppError::internal("unknown failure")));
    }
}

Args args_of(const Invocation& call) {
    return call.bytes_payload ? Args::bytes_payload(call.command)
                              : Args(call.command, call.arguments);
}

// One call of a command whose body may wait without holding its thread, shared by the body and
// by what it waits for. It answers exactly once: the body's answer or the rest's, or, when the
// rest is lost before it could run, that the command stopped.
class WaitingCall : public std::enable_shared_from_this<WaitingCall> {
public:
    WaitingCall(WorkerPool& lane, std::move_only_function<void(Reply)> reply)
        : lane_(lane), reply_(std::move(reply)) {}
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;
    ~WaitingCall() {
        try {
            send(answer(fail(AppError::internal("the command stopped before it answered"))));
        } catch (...) {
            // Nothing is left to tell.
        }
    }

    static void run(WaitingCommandFn body, AppState& state, WorkerPool& lane, Invocation call) {
        auto waiting = std::make_shared<WaitingCall>(lane, std::move(call.reply));
        std::optional<Reply> now = run_caught([&]() -> std::optional<Reply> {
            return body(state, args_of(call),
                        Later([waiting](Rest rest) { waiting->resume(std::move(rest)); }));
        });
        if (now) waiting->send(std::move(*now));
        if (std::optional<Rest> rest = waiting->body_returned()) waiting->run_rest(*rest);
    }

private:
    void resume(Rest rest) {
        {
            std::lock_guard lock(mutex_);
            if (!body_returned_) {
                rest_at_once_ = std::move(rest);
                return;
            }
        }
        lane_.post([self = shared_from_this(), rest = std::move(rest)]() mutable {
            self->run_rest(rest);
        });
    }

    std::optional<Rest> body_returned() {
        std::lock_guard lock(mutex_);
        body_returned_ = true;
        return std::exchange(rest_at_once_, std::nullopt);
    }

    void run_rest(Rest& rest) {
        Reply reply = run_caught([&] { return rest(); });
        // What the rest holds (a turn, a connection) goes before the answer.
        rest = nullptr;
        send(std::move(reply));
    }

    void send(Reply reply) {
        std::move_only_function<void(Reply)> reply_once;
        {
            std::lock_guard lock(mutex_);
            reply_once = std::exchange(reply_, nullptr);
        }
        if (reply_once) reply_once(std::move(reply));
    }

    WorkerPool& lane_;
    std::mutex mutex_;
    std::move_only_function<void(Reply)> reply_;  // guarded by mutex_, as are the two below
    bool body_returned_ = false;
    std::optional<Rest> rest_at_once_;
};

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
    WorkerPool& lane = threads.of(command->lane);
    lane.post([command, &state, &lane, call = std::move(invocation)]() mutable {
        if (const auto* waits = std::get_if<WaitingCommandFn>(&command->run)) {
            WaitingCall::run(*waits, state, lane, std::move(call));
            return;
        }
        Reply reply =
            run_caught([&] { return std::get<CommandFn>(command->run)(state, args_of(call)); });
        if (call.reply) call.reply(std::move(reply));
    });
    return true;
}

Reply not_found(std::string_view command) {
    return reject_text("Command " + std::string(command) + " not found");
}

}  // namespace vorn::commands
