#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::commands {

// A fixed set of threads that run command tasks. Its threads start with it; destroying it
// lets every task already posted finish, then joins them.
class WorkerPool {
public:
    using Task = std::move_only_function<void()>;

    explicit WorkerPool(std::size_t thread_count);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task and returns at once; some worker runs it.
    void post(Task task);

    std::size_t thread_count() const { return threads_.size(); }

    // Command bodies block on files, the database and the network, so the pool is wider
    // than the machine's core count on small machines.
    static std::size_t default_thread_count();

private:
    void run_worker();
    void stop_and_join();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vorn::commands
