#include "commands/dispatch.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace vorn::commands {
namespace {

// An internal error's answer; none when even this small answer finds no memory.
std::optional<Reply> internal_answer(const char* text) noexcept {
    try {
        return answer(fail(AppError::internal(text)));
    } catch (...) {
        return std::nullopt;
    }
}

// Nothing may escape a task: the page must get its one answer, and a worker must survive.
// What `body` answers; none when memory ran out, in the body or while its failure was written.
template <class Body>
auto run_caught(Body&& body) noexcept -> std::optional<decltype(body())> {
    using Answer = decltype(body());
    const auto failure = [](const char* text) noexcept -> std::optional<Answer> {
        std::optional<Reply> reply = internal_answer(text);
        if (!reply) return std::nullopt;
        return Answer(std::move(*reply));
    };
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        return failure(e.what());
    } catch (...) {
        return failure("unknown failure");
    }
}

// A call's reply channel, answered once: with the answer given, or, when memory ran out (no
// answer, or a channel that threw std::bad_alloc and so has not answered), with a spare
// answer made before the body ran, so that it needs no memory at that moment. One that goes
// unanswered, with a task or a rest that memory let go of, answers that memory ran out.
class ReplyOnce {
public:
    explicit ReplyOnce(std::move_only_function<void(Reply)> reply) noexcept
        : reply_(std::move(reply)), spare_(out_of_memory_answer()) {}
    ReplyOnce(ReplyOnce&& other) noexcept
        : reply_(std::exchange(other.reply_, nullptr)), spare_(std::move(other.spare_)) {}
    ReplyOnce& operator=(ReplyOnce&&) = delete;
    ~ReplyOnce() { deliver(std::nullopt); }

    void deliver(std::optional<Reply> reply) noexcept {
        if (!reply_) return;
        auto channel = std::exchange(reply_, nullptr);
        if (reply) {
            try {
                channel(std::move(*reply));
                return;
            } catch (const std::bad_alloc&) {
            } catch (...) {
                return;  // whether it answered is not known: never twice
            }
        }
        answer_out_of_memory(channel, std::exchange(spare_, std::nullopt));
    }

private:
    std::move_only_function<void(Reply)> reply_;
    std::optional<Reply> spare_;
};

Args args_of(const Invocation& call) {
    return call.bytes_payload ? Args::bytes_payload(call.command)
                              : Args(call.command, call.arguments);
}

std::size_t waiting_cost(const Invocation& call) {
    return thread_budget::kWaitingCallBytes + call.command.size() + call.arguments.size();
}

// One call of a command whose body may wait without holding its thread, shared by the body and
// by what it waits for. It answers exactly once: the body's answer or the rest's, or, when the
// rest is lost before it could run, that memory ran out (it could not be queued) or that the
// command stopped (what it waited for let it go). It holds its charge until the rest runs.
class WaitingCall : public std::enable_shared_from_this<WaitingCall> {
public:
    WaitingCall(WorkerPool& lane, ReplyOnce&& reply, WaitingBytes::Charge&& charge)
        : lane_(lane), reply_(std::move(reply)), charge_(std::move(charge)) {}
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;
    // Without an answer of its own, the spare one says that memory ran out.
    ~WaitingCall() { send(internal_answer("the command stopped before it answered")); }

    // Takes `reply` only once it has made the shared call: until then memory that runs out
    // leaves the reply with the caller's task, which answers as it goes.
    static void run(WaitingCommandFn body, AppState& state, WorkerPool& lane,
                    const Invocation& call, ReplyOnce&& reply, WaitingBytes::Charge&& charge) {
        auto waiting = std::make_shared<WaitingCall>(lane, std::move(reply), std::move(charge));
        auto now = run_caught([&] {
            return body(state, args_of(call),
                        Later([waiting](Rest rest) { waiting->resume(std::move(rest)); }));
        });
        // None: memory ran out; none inside: the answer comes later.
        if (!now) waiting->send(std::nullopt);
        if (now && *now) waiting->send(std::move(**now));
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
        try {
            lane_.post([self = shared_from_this(), rest = std::move(rest)]() mutable {
                self->run_rest(rest);
            });
        } catch (...) {
            // The rest went with the throw, and what it held with it: the call answers that
            // memory ran out.
            send(std::nullopt);
        }
    }

    std::optional<Rest> body_returned() {
        std::lock_guard lock(mutex_);
        body_returned_ = true;
        return std::exchange(rest_at_once_, std::nullopt);
    }

    // Once, on one thread: at once after the body, or queued.
    void run_rest(Rest& rest) {
        charge_.release();
        std::optional<Reply> reply = run_caught([&] { return rest(); });
        // What the rest holds (a turn, a connection) goes before the answer.
        rest = nullptr;
        send(std::move(reply));
    }

    void send(std::optional<Reply> reply) noexcept {
        std::unique_lock lock(mutex_);
        if (!reply_) return;
        ReplyOnce once(std::move(*reply_));
        reply_.reset();
        lock.unlock();
        once.deliver(std::move(reply));
    }

    WorkerPool& lane_;
    std::mutex mutex_;
    std::optional<ReplyOnce> reply_;  // guarded by mutex_, as are the two below
    bool body_returned_ = false;
    std::optional<Rest> rest_at_once_;
    WaitingBytes::Charge charge_;
};

std::string_view lane_name(CommandLane lane) {
    switch (lane) {
        case CommandLane::ServerCall:
            return "server";
        case CommandLane::Sync:
            return "sync";
        case CommandLane::Local:
            break;
    }
    return "local";
}

}  // namespace

WaitingBytes& CommandThreads::waiting(CommandLane lane) {
    switch (lane) {
        case CommandLane::ServerCall:
            return server_calls_waiting_;
        case CommandLane::Sync:
            return syncs_waiting_;
        case CommandLane::Local:
            break;
    }
    return local_waiting_;
}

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
                      std::span<const Command> table) noexcept {
    const Command* command = find_command(invocation.command, table);
    if (command == nullptr) return false;
    WorkerPool& lane = threads.of(command->lane);
    ReplyOnce reply(std::exchange(invocation.reply, nullptr));
    try {
        std::optional<WaitingBytes::Charge> charge =
            threads.waiting(command->lane).charge(waiting_cost(invocation));
        if (!charge) {
            reply.deliver(too_many_waiting(command->lane));
            return true;
        }
        lane.post([command, &state, &lane, call = std::move(invocation), reply = std::move(reply),
                   charge = std::move(*charge)]() mutable {
            if (const auto* waits = std::get_if<WaitingCommandFn>(&command->run)) {
                WaitingCall::run(*waits, state, lane, call, std::move(reply), std::move(charge));
                return;
            }
            charge.release();
            reply.deliver(run_caught(
                [&] { return std::get<CommandFn>(command->run)(state, args_of(call)); }));
        });
    } catch (...) {
        // The task, or the refusal, went with the throw: the reply answers as it goes, and so
        // does a task's charge.
    }
    return true;
}

Reply not_found(std::string_view command) {
    return reject_text("Command " + std::string(command) + " not found");
}

Reply too_many_waiting(CommandLane lane) {
    return reject_text("too many " + std::string(lane_name(lane)) +
                       " calls are waiting already; try again once they have answered");
}

}  // namespace vorn::commands
