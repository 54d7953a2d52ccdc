#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend_fixture.hpp"
#include "json/json_writer.hpp"
#include "test_support/refused_allocations.hpp"

extern char** environ;

namespace vorn::commands {
namespace {

using test::RefusedAllocations;

// The reference server in a process of its own, so that only the client's allocations are
// refused.
class ServerProcess {
public:
    ServerProcess() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string binary = VORN_DEVSERVER_BINARY;
        std::string port_flag = "--port";
        std::string port = "0";
        std::string code_flag = "--code";
        std::string code = kPairingCode;
        char* argv[] = {binary.data(),    port_flag.data(), port.data(),
                        code_flag.data(), code.data(),      nullptr};
        const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) pid_ = -1;
        // Its first line: "vorn-devserver listening on http://127.0.0.1:PORT".
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(out[0]);
        if (const auto at = line.find("http://"); at != std::string::npos) url_ = line.substr(at);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    // Empty when it did not start.
    const std::string& url() const { return url_; }

    static constexpr const char* kPairingCode = "424242";

private:
    pid_t pid_ = -1;
    std::string url_;
};

// How many times each call was answered, and a wait for all of them.
class AnswerCounts {
public:
    explicit AnswerCounts(std::size_t calls) : counts_(calls) {}

    // A channel that counts without allocating: memory may run out around it.
    std::move_only_function<void(Reply)> channel(std::size_t call) {
        return [this, call](Reply) {
            {
                std::lock_guard lock(mutex_);
                ++counts_[call];
            }
            answered_.notify_all();
        };
    }

    // True once each of the first `calls` calls has been answered at least once.
    bool wait_for_first(std::size_t calls, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return answered_.wait_for(lock, limit, [this, calls] {
            return std::find(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(calls),
                             0) == counts_.begin() + static_cast<std::ptrdiff_t>(calls);
        });
    }

    std::vector<int> counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<int> counts_;
};

// A paired back end with a tracked save folder of one title.
class CommandsOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.url().empty()) << "the reference server did not start";
        ASSERT_TRUE(backend.start());
        ASSERT_TRUE(
            backend.call("set_base_url", R"({"url":)" + json::quote(server.url()) + "}").ok);
        const Reply paired =
            backend.call("pair_device", std::string(R"({"code":")") + ServerProcess::kPairingCode +
                                            R"(","label":"pc"})");
        ASSERT_TRUE(paired.ok) << paired.json;
        session = backend.state().session.get();
        auto tracked = backend.track_saves_folder();
        ASSERT_TRUE(tracked);
        folder = *tracked;
    }

    std::string sync_args() const {
        return R"({"folderId":1,"title":{"title_id":"0100000000001000","human_name":"Star Trail",)"
               R"("subtree_path":)" +
               json::quote((folder / "0100000000001000" / "0").string()) + R"(,"total_bytes":4}})";
    }

    // Every command of the table once, and each sync three times over the one save, so that
    // syncs wait for its turn and resume on a sync thread. Signing out comes last.
    std::vector<std::pair<std::string, std::string>> every_call() const {
        const std::string path = json::quote(folder.string());
        std::string with_slot = sync_args();
        with_slot.insert(with_slot.size() - 1, R"(,"slot":{"id":1,"name":"Main"})");
        std::vector<std::pair<std::string, std::string>> calls = {
            {"current_session", "{}"},
            {"current_base_url", "{}"},
            {"set_base_url", R"({"url":)" + json::quote(server.url()) + "}"},
            {"add_folder", R"({"path":)" + json::quote((folder / "other").string()) +
                               R"(,"label":"Other","platform":"cemu"})"},
            {"list_folders", "{}"},
            {"delete_folder", R"({"id":99})"},
            {"pair_device", R"({"code":"000000","label":"pc"})"},
            {"match_game", R"({"filename":"a.sav","platform":"ryujinx"})"},
            {"pending_conflicts", "{}"},
            {"resolve_conflict",
             R"({"slotId":1,"body":{"winner_version_id":1,"losing_branch_name":"b",)"
             R"("rename_losing_branch_to":"c"}})"},
            {"default_ryujinx_root", "{}"},
            {"default_save_root", R"({"platform":"ryujinx"})"},
            {"detect_platform", R"({"path":)" + path + "}"},
            {"list_titles", R"({"path":)" + path + R"(,"platform":"ryujinx"})"},
        };
        for (int i = 0; i < 3; ++i) {
            calls.emplace_back("sync_title", sync_args());
            calls.emplace_back("sync_title_with_slot", with_slot);
        }
        calls.emplace_back("sign_out", "{}");
        return calls;
    }

    ServerProcess server;
    Backend backend;
    std::optional<SavedSession> session;  // signed out by a call, and back for the next round
    std::filesystem::path folder;
};

// However memory runs out, in the dispatcher, in a body, after a sync's turn or while an
// answer is handed over, every call gets exactly one answer, and the back end answers on.
TEST_F(CommandsOutOfMemory, EveryCallIsAnsweredExactlyOnce) {
    struct Refusal {
        std::size_t every;
        std::size_t min_bytes;
    };
    // From memory that is nearly gone to memory that runs out now and then, deep in a sync.
    const Refusal refusals[] = {{3, 64}, {2, 1}, {40, 1}, {150, 1}, {400, 1}, {1500, 1}, {5000, 1}};
    for (const Refusal refusal : refusals) {
        SCOPED_TRACE("every " + std::to_string(refusal.every) + " of " +
                     std::to_string(refusal.min_bytes) + " bytes or more");
        backend.state().session.set(session);
        // A change of the save each round, for the syncs to upload.
        std::ofstream(folder / "0100000000001000" / "0" / "a.sav")
            << "save " << refusal.every << " " << refusal.min_bytes;
        const auto calls = every_call();
        AnswerCounts answers(calls.size());
        // Built before memory runs short: the page's side of a call is not under test.
        std::vector<Invocation> invocations;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            invocations.push_back(Invocation{.command = calls[i].first,
                                             .arguments = calls[i].second,
                                             .bytes_payload = false,
                                             .reply = answers.channel(i)});
        }
        bool all_answered = false;
        {
            CommandThreads threads;
            const auto refused = RefusedAllocations::every(refusal.every, refusal.min_bytes);
            const auto dispatch = [&](std::size_t from, std::size_t to) {
                for (std::size_t i = from; i < to; ++i)
                    (void)dispatch_command(std::move(invocations[i]), backend.state(), threads);
                return answers.wait_for_first(to, std::chrono::seconds(60));
            };
            // The syncs would find the device signed out.
            all_answered =
                dispatch(0, calls.size() - 1) && dispatch(calls.size() - 1, calls.size());
        }  // the threads finish what they were given before they are gone
        EXPECT_TRUE(all_answered);
        const std::vector<int> counts = answers.counts();
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(counts[i], 1) << calls[i].first << " (call " << i << ")";
    }

    // No sync was left holding its save's turn.
    auto after = backend.send("sync_title", sync_args());
    EXPECT_EQ(after.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace vorn::commands
