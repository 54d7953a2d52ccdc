#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.hpp"
#include "json/json_writer.hpp"
#include "platform/helper_threads.hpp"
#include "platform/thread_budget.hpp"
#include "test_support/gate.hpp"
#include "test_support/silent_listener.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::commands {
namespace {

// What the test-only commands wait on; each test sets up its own.
struct Hooks {
    std::latch* both_running = nullptr;
    std::latch* release = nullptr;
    test::Gate* save_in_use = nullptr;
    test::Gate* server_threads = nullptr;
    test::Gate* turn_asked = nullptr;
};
Hooks hooks;

Reply meet_the_other_call(AppState&, const Args&) {
    hooks.both_running->arrive_and_wait();
    return answer(std::string("null"));
}

Reply wait_for_release(AppState&, const Args&) {
    hooks.release->wait();
    return answer(std::string("true"));
}

Reply hold_a_server_thread(AppState&, const Args&) {
    hooks.server_threads->pass();
    return answer(std::string("null"));
}

Reply throw_from_body(AppState&, const Args&) {
    throw std::runtime_error("boom");
}

Reply run_out_of_memory(AppState&, const Args&) {
    throw std::bad_alloc();
}

Reply run_out_of_memory_on_a_helper(AppState&, const Args&) {
    HelperThreads helper(1, [] { throw std::bad_alloc(); });
    helper.join();
    return answer(std::string("null"));
}

Reply answer_at_once(AppState&, const Args&) {
    return answer(std::string("null"));
}

// Waits for the turn of one save, then holds it at the gate.
std::optional<Reply> hold_the_save(AppState& state, const Args&, Later later) {
    state.sync_turns.when_free("/saves/one",
                               [later = std::move(later)](SaveSyncTurns::Turn turn) mutable {
                                   std::move(later).resume([turn = std::move(turn)] {
                                       hooks.save_in_use->pass();
                                       return answer(std::string("true"));
                                   });
                               });
    if (hooks.turn_asked != nullptr) hooks.turn_asked->arrive();
    return std::nullopt;
}

std::optional<Reply> throw_after_the_turn(AppState& state, const Args&, Later later) {
    state.sync_turns.when_free(
        "/saves/two", [later = std::move(later)](SaveSyncTurns::Turn) mutable {
            std::move(later).resume([]() -> Reply { throw std::runtime_error("boom"); });
        });
    return std::nullopt;
}

std::optional<Reply> run_out_of_memory_after_the_turn(AppState& state, const Args&, Later later) {
    state.sync_turns.when_free(
        "/saves/three", [later = std::move(later)](SaveSyncTurns::Turn) mutable {
            std::move(later).resume([]() -> Reply { throw std::bad_alloc(); });
        });
    return std::nullopt;
}

constexpr std::array kTestCommands{
    Command{"meet_the_other_call", meet_the_other_call},
    Command{"wait_for_release", wait_for_release},
    Command{"throw_from_body", throw_from_body},
    Command{"run_out_of_memory", run_out_of_memory},
    Command{"run_out_of_memory_on_a_helper", run_out_of_memory_on_a_helper, CommandLane::Sync},
    Command{"answer_at_once", answer_at_once, CommandLane::Sync},
    Command{"hold_the_save", hold_the_save, CommandLane::Sync},
    Command{"throw_after_the_turn", throw_after_the_turn, CommandLane::Sync},
    Command{"run_out_of_memory_after_the_turn", run_out_of_memory_after_the_turn,
            CommandLane::Sync},
    Command{"hold_a_server_thread", hold_a_server_thread, CommandLane::ServerCall},
};

// Arguments just under the largest message the page may send, of the values that take the most
// memory once parsed.
std::string largest_arguments() {
    constexpr std::size_t kBytes = 1024 * 1024 - 64;
    std::string text = R"({"pad":[0)";
    while (text.size() + 4 <= kBytes)
        text += ",0";
    return text + "]}";
}

// Collects the answers of many calls, each counted.
class Answers {
public:
    explicit Answers(std::size_t calls) : answers_(calls), counts_(calls) {}

    std::move_only_function<void(Reply)> channel(std::size_t call) {
        return [this, call](Reply reply) {
            std::lock_guard lock(mutex_);
            answers_[call] = std::move(reply);
            ++counts_[call];
            changed_.notify_all();
        };
    }
    // The answers so far, in call order; none where a call has not answered.
    std::vector<std::optional<Reply>> now() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Every call's count once all have answered, or empty when one did not within the limit.
    std::vector<int> counts_once_all_answered() {
        std::unique_lock lock(mutex_);
        const bool all = changed_.wait_for(lock, std::chrono::seconds(30), [this] {
            return std::ranges::all_of(counts_, [](int count) { return count > 0; });
        });
        return all ? counts_ : std::vector<int>{};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Reply>> answers_;
    std::vector<int> counts_;
};

Invocation invocation_of(std::string name, std::promise<Reply>& answered) {
    return Invocation{
        .command = std::move(name),
        .bytes_payload = false,
        .reply = [&answered](Reply reply) { answered.set_value(std::move(reply)); },
    };
}

TEST(Dispatch, TwoCallsOfTheSameCommandRunInParallel) {
    std::latch both_running(2);
    hooks.both_running = &both_running;
    std::promise<Reply> first;
    std::promise<Reply> second;
    AppState state(VORN_DEFAULT_BASE_URL);
    CommandThreads threads;

    // Each call waits inside its body until the other has started: run one after the other,
    // they would never finish.
    ASSERT_TRUE(dispatch_command(invocation_of("meet_the_other_call", first), state, threads,
                                 kTestCommands));
    ASSERT_TRUE(dispatch_command(invocation_of("meet_the_other_call", second), state, threads,
                                 kTestCommands));
    EXPECT_EQ(first.get_future().get(), value("null"));
    EXPECT_EQ(second.get_future().get(), value("null"));
}

TEST(Dispatch, ReturnsBeforeTheCommandHasRun) {
    std::latch release(1);
    hooks.release = &release;
    std::promise<Reply> answered;
    AppState state(VORN_DEFAULT_BASE_URL);
    CommandThreads threads;

    ASSERT_TRUE(dispatch_command(invocation_of("wait_for_release", answered), state, threads,
                                 kTestCommands));
    release.count_down();
    EXPECT_EQ(answered.get_future().get(), value("true"));
}

// Also when the throw comes from the rest of a body that waited for a turn.
TEST(Dispatch, ABodyThatThrowsIsAnsweredOnceAsAnInternalError) {
    for (const char* command : {"throw_from_body", "throw_after_the_turn"}) {
        std::atomic<int> replies = 0;
        Reply last;
        AppState state(VORN_DEFAULT_BASE_URL);
        {
            CommandThreads threads;
            Invocation call{.command = command, .reply = [&](Reply reply) {
                                last = std::move(reply);
                                ++replies;
                            }};
            ASSERT_TRUE(dispatch_command(std::move(call), state, threads, kTestCommands));
        }  // the threads finish the task before they are gone
        EXPECT_EQ(replies, 1) << command;
        EXPECT_EQ(last, rejected(R"({"kind":"internal","message":"internal: boom"})")) << command;
    }
}

// Twice as many calls as sync threads wait for one save; another call still gets a thread,
// and the waiting ones are each answered once, also when the threads go while they wait.
TEST(Dispatch, CallsWaitingForATurnHoldNoThreadAndAreAnsweredWhenTheThreadsGo) {
    test::Gate gate;
    hooks.save_in_use = &gate;
    AppState state(VORN_DEFAULT_BASE_URL);
    constexpr std::size_t kCalls = 2 * thread_budget::kSyncs;
    std::array<std::atomic<int>, kCalls> replies{};
    auto threads = std::make_unique<CommandThreads>();
    for (std::size_t i = 0; i < kCalls; ++i) {
        Invocation call{.command = "hold_the_save", .reply = [&replies, i](Reply reply) {
                            if (reply == value("true")) ++replies[i];
                        }};
        ASSERT_TRUE(dispatch_command(std::move(call), state, *threads, kTestCommands));
    }
    ASSERT_TRUE(gate.wait_for_arrivals(1));

    std::promise<Reply> other;
    ASSERT_TRUE(
        dispatch_command(invocation_of("answer_at_once", other), state, *threads, kTestCommands));
    EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::jthread release([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.release();
    });
    threads.reset();
    for (const auto& count : replies)
        EXPECT_EQ(count, 1);
}

// The helper's failure is the command's, and the process lives on to answer the next call.
TEST(Dispatch, AnExceptionOnAHelperThreadIsAnsweredAsAnInternalError) {
    AppState state(VORN_DEFAULT_BASE_URL);
    CommandThreads threads;
    for (int call = 0; call < 2; ++call) {
        std::promise<Reply> answered;
        ASSERT_TRUE(dispatch_command(invocation_of("run_out_of_memory_on_a_helper", answered),
                                     state, threads, kTestCommands));
        EXPECT_EQ(answered.get_future().get(),
                  rejected(R"({"kind":"internal","message":"internal: out of memory"})"));
    }
}

// Memory that runs out in the body, or while its answer is written and handed over, still
// ends in exactly one answer: an internal error, made before the body ran.
TEST(Dispatch, EveryCallIsAnsweredWhenMemoryRunsOut) {
    struct Case {
        const char* command;
        int failing_replies;  // how many times handing the answer over runs out of memory
        Reply answer;
    };
    const Reply out_of_memory =
        rejected(R"({"kind":"internal","message":"internal: out of memory"})");
    const Case cases[] = {
        {"run_out_of_memory", 0, out_of_memory},
        {"current_base_url", 1, out_of_memory},
        {"throw_from_body", 1, out_of_memory},
        {"run_out_of_memory", 1, out_of_memory},
        {"current_base_url", 0, value(R"("http://127.0.0.1:8000")")},
        {"run_out_of_memory_after_the_turn", 0, out_of_memory},
        {"throw_after_the_turn", 1, out_of_memory},
    };
    std::vector<Command> table(kTestCommands.begin(), kTestCommands.end());
    table.push_back(*find_command("current_base_url"));
    AppState state(VORN_DEFAULT_BASE_URL);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " failing " + std::to_string(c.failing_replies));
        std::vector<Reply> answers;
        int failures_left = c.failing_replies;
        {
            CommandThreads threads;
            Invocation call{.command = c.command, .reply = [&](Reply reply) {
                                if (failures_left > 0) {
                                    --failures_left;
                                    throw std::bad_alloc();
                                }
                                answers.push_back(std::move(reply));
                            }};
            ASSERT_TRUE(dispatch_command(std::move(call), state, threads, table));
        }  // the threads finish the task before they are gone
        EXPECT_EQ(answers, std::vector<Reply>{c.answer});
    }
}

// Every server thread waits on a server that never answers. The calls that wait for those threads
// hold no more than the lane's bound, however large their arguments; each one past it is refused
// at once, naming its lane, while the other lanes answer as before.
TEST(Dispatch, CallsWaitingOnAHangingServerStayWithinTheirBoundAndTheRestAreRefusedAtOnce) {
    test::SilentListener server;
    TempDir dir;
    AppState state(VORN_DEFAULT_BASE_URL);
    ASSERT_TRUE(init_paths(state, dir.path() / "data"));
    state.base_url.set(server.base_url());
    std::vector<Command> table(kTestCommands.begin(), kTestCommands.end());
    table.push_back(*find_command("pending_conflicts"));
    table.push_back(*find_command("current_base_url"));
    test::Gate server_threads;
    hooks.server_threads = &server_threads;

    constexpr std::size_t kHolders = thread_budget::kServerCalls;
    constexpr std::size_t kCalls = 40;
    Answers answers(kHolders + kCalls);
    const std::string arguments = largest_arguments();
    {
        CommandThreads threads;
        for (std::size_t i = 0; i < kHolders; ++i) {
            ASSERT_TRUE(dispatch_command(
                Invocation{.command = "hold_a_server_thread", .reply = answers.channel(i)}, state,
                threads, table));
        }
        ASSERT_TRUE(server_threads.wait_for_arrivals(kHolders));
        for (std::size_t i = kHolders; i < kHolders + kCalls; ++i) {
            ASSERT_TRUE(dispatch_command(Invocation{.command = "pending_conflicts",
                                                    .arguments = arguments,
                                                    .reply = answers.channel(i)},
                                         state, threads, table));
        }
        // A refusal is the caller's at once; the others wait.
        std::size_t waiting = 0;
        const auto so_far = answers.now();
        for (std::size_t i = kHolders; i < kHolders + kCalls; ++i) {
            if (!so_far[i]) {
                ++waiting;
                continue;
            }
            EXPECT_EQ(*so_far[i], rejected(R"("too many server calls are waiting already; try )"
                                           R"(again once they have answered")"));
        }
        EXPECT_GE(waiting, 1u);
        EXPECT_LE(waiting * arguments.size(), thread_budget::kCommandBytesWaiting);

        std::promise<Reply> local;
        ASSERT_TRUE(
            dispatch_command(invocation_of("current_base_url", local), state, threads, table));
        EXPECT_EQ(local.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

        // The waiting calls now reach the server and wait on it; closed, it lets them go.
        server_threads.release();
        server.close();
    }  // the threads finish every task before they are gone
    const std::vector<int> counts = answers.counts_once_all_answered();
    EXPECT_EQ(counts, std::vector<int>(kHolders + kCalls, 1));
}

// A sync waiting for its save's turn holds no thread, yet it waits: it counts towards its lane's
// bound until it runs, and the calls beyond are refused, naming the lane.
TEST(Dispatch, SyncsWaitingForTheirSavesTurnCountTowardsTheBound) {
    test::Gate gate;
    test::Gate turn_asked;
    hooks.save_in_use = &gate;
    hooks.turn_asked = &turn_asked;
    AppState state(VORN_DEFAULT_BASE_URL);
    constexpr std::size_t kCalls = 12;
    Answers answers(kCalls);
    const std::string arguments = largest_arguments();
    const Reply refusal =
        rejected(R"("too many sync calls are waiting already; try again once they have answered")");
    std::size_t waiting = 0;
    {
        CommandThreads threads;
        ASSERT_TRUE(
            dispatch_command(Invocation{.command = "hold_the_save", .reply = answers.channel(0)},
                             state, threads, kTestCommands));
        ASSERT_TRUE(gate.wait_for_arrivals(1));
        for (std::size_t i = 1; i < kCalls; ++i) {
            ASSERT_TRUE(dispatch_command(Invocation{.command = "hold_the_save",
                                                    .arguments = arguments,
                                                    .reply = answers.channel(i)},
                                         state, threads, kTestCommands));
            if (const auto answer = answers.now()[i]) {
                EXPECT_EQ(*answer, refusal);
                continue;
            }
            // Its body has asked for the turn and left its thread: the call still waits.
            ++waiting;
            ASSERT_TRUE(turn_asked.wait_for_arrivals(static_cast<int>(waiting + 1)));
        }
        EXPECT_GE(waiting, 1u);
        EXPECT_LE(waiting * arguments.size(), thread_budget::kCommandBytesWaiting);
        EXPECT_EQ(answers.now()[kCalls - 1], std::optional(refusal));
        gate.release();
    }
    hooks.turn_asked = nullptr;
    EXPECT_EQ(answers.counts_once_all_answered(), std::vector<int>(kCalls, 1));
}

TEST(Dispatch, NamesOutsideTheTableAreLeftUnansweredForTheCaller) {
    AppState state(VORN_DEFAULT_BASE_URL);
    CommandThreads threads;
    for (const char* name : {"Sign_out", "SIGN_OUT", "sign_out ", "", "plugin:dialog|open"}) {
        std::atomic<bool> replied = false;
        Invocation call{.command = name, .reply = [&replied](Reply) { replied = true; }};
        EXPECT_FALSE(dispatch_command(std::move(call), state, threads)) << name;
        EXPECT_FALSE(replied) << name;
    }
    EXPECT_EQ(not_found("Sign_out"), rejected(R"("Command Sign_out not found")"));
}

TEST(Dispatch, QueuedTasksFinishBeforeTheThreadsAreGone) {
    std::atomic<int> replies = 0;
    AppState state(VORN_DEFAULT_BASE_URL);
    {
        CommandThreads threads;
        for (int i = 0; i < 20; ++i) {
            Invocation call{.command = "current_base_url", .reply = [&](Reply) { ++replies; }};
            ASSERT_TRUE(dispatch_command(std::move(call), state, threads));
        }
    }
    EXPECT_EQ(replies, 20);
}

// Arguments are checked before the body runs: on a back end that has not started, a body
// that got as far as the files or the store would answer "... not initialized" instead.
TEST(Dispatch, IllFormedArgumentsAreRejectedWithTheShellsTextBeforeTheBody) {
    struct Case {
        const char* command;
        const char* args;
        const char* rejection;
    };
    const Case cases[] = {
        {"set_base_url", "{}",
         "invalid args `url` for command `set_base_url`: command set_base_url missing required "
         "key url"},
        {"set_base_url", "null",
         "invalid args `url` for command `set_base_url`: command set_base_url missing required "
         "key url"},
        {"set_base_url", R"(["http://a"])",
         "invalid args `url` for command `set_base_url`: command set_base_url missing required "
         "key url"},
        {"set_base_url", R"({"url":null})",
         "invalid args `url` for command `set_base_url`: invalid type: null, expected a string"},
        {"delete_folder", R"({"id":1.5})",
         "invalid args `id` for command `delete_folder`: invalid type: floating point `1.5`, "
         "expected i64"},
        {"delete_folder", R"({"id":"1"})",
         "invalid args `id` for command `delete_folder`: invalid type: string \"1\", expected "
         "i64"},
        {"delete_folder", R"({"id":9223372036854775808})",
         "invalid args `id` for command `delete_folder`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {"add_folder", R"({"platform":"cemu"})",
         "invalid args `path` for command `add_folder`: command add_folder missing required key "
         "path"},
        {"add_folder", R"({"path":"/p","platform":"cemu"})",
         "invalid args `label` for command `add_folder`: command add_folder missing required key "
         "label"},
        {"add_folder", R"({"platform":7,"label":7,"path":"/p"})",
         "invalid args `label` for command `add_folder`: invalid type: integer `7`, expected a "
         "string"},
    };
    Backend backend;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        EXPECT_EQ(backend.call(c.command, c.args), rejected(json::quote(c.rejection)));
    }
}

TEST(Dispatch, ABytesPayloadIsRejectedAtTheFirstKey) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    EXPECT_EQ(backend.call(Invocation{.command = "set_base_url", .bytes_payload = true}),
              rejected(json::quote("invalid args `url` for command `set_base_url`: command "
                                   "set_base_url expected a value for key url but the IPC call "
                                   "used a bytes payload")));
    // A command that takes no key never looks at the payload.
    EXPECT_EQ(backend.call(Invocation{.command = "current_base_url", .bytes_payload = true}),
              value(R"("http://127.0.0.1:8000")"));
}

TEST(Dispatch, KeysACommandDoesNotTakeAreIgnored) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    EXPECT_EQ(backend.call("sign_out", R"({"now":true,"id":"x"})"), value("null"));
    EXPECT_EQ(backend.call("current_base_url", R"({"url":"http://elsewhere"})"),
              value(R"("http://127.0.0.1:8000")"));
    EXPECT_EQ(backend.call("delete_folder", R"({"id":4,"path":3})"), value("null"));
}

}  // namespace
}  // namespace vorn::commands
