#include "commands/worker_pool.hpp"

#include <algorithm>

namespace vorn::commands {

WorkerPool::WorkerPool(std::size_t thread_count) {
    const std::size_t count = std::max<std::size_t>(thread_count, 1);
    threads_.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i)
            threads_.emplace_back([this] { run_worker(); });
    } catch (...) {
        // Threads already started must be joined, or their destruction ends the process.
        stop_and_join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    stop_and_join();
}

void WorkerPool::stop_and_join() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

void WorkerPool::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

std::size_t WorkerPool::default_thread_count() {
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 4);
}

void WorkerPool::run_worker() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping drains the queue first: every posted task still answers.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace vorn::commands
