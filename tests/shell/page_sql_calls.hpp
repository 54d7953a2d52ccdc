#pragma once

// The page's database calls as the window routes them: through the access rules to the plugin,
// whose calls run on the shell's bounded threads. And a count of the answers each call got.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commands/worker_pool.hpp"
#include "platform/thread_budget.hpp"
#include "shell/acl.hpp"
#include "shell/plugins/builtins.hpp"
#include "shell/router.hpp"

namespace vorn::shell {

class PageSqlCalls {
public:
    explicit PageSqlCalls(SqlPlugin& sql)
        : builtins_(AppInfo{"Vorn", "1.0.6", "app.vorn.desktop", "Vorn"}, links_, sql, nullptr,
                    [this](std::function<void()> work) {
                        return threads_.try_post(std::move(work),
                                                 thread_budget::kPluginCallsWaiting);
                    }) {}
    PageSqlCalls(const PageSqlCalls&) = delete;
    PageSqlCalls& operator=(const PageSqlCalls&) = delete;

    void call(std::string_view command, std::string args_json, const ReplyFn& reply) {
        route_invocation(router_, command, std::move(args_json), "main", true, reply);
    }

private:
    AccessState access_ = build_access_state();
    DeepLinks links_{{"vorn"}};
    ShellBuiltins builtins_;
    Router router_{access_, [](std::string_view, std::string, ReplyFn) { return false; },
                   builtins_};
    // Last, so that every call posted ends before what it uses goes.
    commands::WorkerPool threads_{thread_budget::kPluginCalls};
};

// The answers of up to `calls` calls, kept without allocating: memory may run out around them.
// It outlives the threads that answer into it.
class PageAnswers {
public:
    explicit PageAnswers(std::size_t calls) : counts_(calls, 0), last_(calls) {}

    ReplyFn channel(std::size_t call) {
        return [this, call](commands::Reply reply) {
            {
                std::lock_guard lock(mutex_);
                ++counts_[call];
                last_[call] = std::move(reply);
            }
            answered_.notify_all();
        };
    }

    // True once each of the calls `first` to `end` has been answered.
    bool wait_for(std::size_t first, std::size_t end, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return answered_.wait_for(lock, limit, [&] {
            for (std::size_t call = first; call < end; ++call) {
                if (counts_[call] == 0) return false;
            }
            return true;
        });
    }

    int count(std::size_t call) {
        std::lock_guard lock(mutex_);
        return counts_[call];
    }
    commands::Reply last(std::size_t call) {
        std::lock_guard lock(mutex_);
        return last_[call];
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::vector<int> counts_;
    std::vector<commands::Reply> last_;
};

}  // namespace vorn::shell
