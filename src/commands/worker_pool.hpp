#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vorn::commands {

// The threads that run command tasks. A task never waits for another one to finish: when no
// thread is free, posting starts one more, so a quick command answers at once however many
// others are blocked on the network. Threads beyond the resident ones end after `idle_limit`
// without work. Destroying the pool lets every task already posted finish, then joins every
// thread; nothing may post once destruction has begun.
class WorkerPool {
public:
    using Task = std::move_only_function<void()>;

    explicit WorkerPool(std::size_t resident_threads,
                        std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task and returns at once; a free thread runs it, or a new one.
    void post(Task task);

    // Threads running or waiting for work right now.
    std::size_t thread_count();

    // Command bodies block on files, the database and the network, so more threads than the
    // machine has cores are kept ready on small machines.
    static std::size_t default_thread_count();

private:
    void start_thread();
    void run_worker();
    void retire(std::unique_lock<std::mutex>& lock);
    void stop_and_join();

    const std::size_t resident_;
    const std::chrono::milliseconds idle_limit_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::map<std::thread::id, std::thread> threads_;
    // The last thread that ended for want of work: the next one to end joins it, and the
    // destructor joins the last.
    std::thread retired_;
};

}  // namespace vorn::commands
