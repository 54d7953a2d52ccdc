#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::commands {

// Threads that run tasks in the order posted, at most `limit` of them: a task posted while all
// are busy waits for the first to come free. One thread starts with the pool, the others when
// tasks need them, and each stays until the pool goes; a thread the system refuses leaves its
// task to a busy one. A task that throws ends only itself. Destroying the pool lets every task
// already posted finish, then joins every thread. Once destruction has begun only the pool's own
// tasks may post (a sync handing its save's turn on): their thread runs what they posted.
class WorkerPool {
public:
    using Task = std::move_only_function<void()>;

    explicit WorkerPool(std::size_t limit);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the task and returns at once; when memory runs out first, throws std::bad_alloc
    // with the task let go of, unrun.
    void post(Task task);
    // As post, unless `max_waiting` tasks already wait for a thread: then false, and the task
    // is dropped unrun.
    bool try_post(Task task, std::size_t max_waiting);

    // Threads started so far.
    std::size_t thread_count();

private:
    void start_thread();
    // With the mutex held.
    void queue(Task task);
    void run_worker();
    void stop_and_join();

    const std::size_t limit_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vorn::commands
