#include "commands/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace vorn::commands {
namespace {

void run_caught(WorkerPool::Task& task) noexcept {
    try {
        task();
    } catch (...) {
        // The task alone failed; the thread serves the next one.
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {
    // A thread started later then never needs memory for the list.
    threads_.reserve(limit_);
    std::lock_guard lock(mutex_);
    // Without this one, a task could wait for a thread that the system never gives.
    start_thread();
}

WorkerPool::~WorkerPool() {
    stop_and_join();
}

void WorkerPool::start_thread() {
    threads_.emplace_back([this] { run_worker(); });
}

void WorkerPool::stop_and_join() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Once stopping, no thread starts, so the list no longer changes.
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
}

void WorkerPool::queue(Task task) {
    queue_.push_back(std::move(task));
    // Each idle thread takes one queued task; a task beyond them gets a thread of its own
    // while the limit allows.
    if (queue_.size() > idle_ && threads_.size() < limit_ && !stopping_) {
        try {
            start_thread();
        } catch (...) {
            // Refused by the system or for want of memory: as at the limit, the task waits for
            // a busy thread.
        }
    }
}

void WorkerPool::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue(std::move(task));
    }
    wake_.notify_one();
}

bool WorkerPool::try_post(Task task, std::size_t max_waiting) {
    {
        std::lock_guard lock(mutex_);
        // Idle threads are about to take as many of the queued tasks.
        if (queue_.size() >= idle_ + max_waiting) return false;
        queue(std::move(task));
    }
    wake_.notify_one();
    return true;
}

std::size_t WorkerPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        // Stopping drains the queue first: every posted task still runs.
        if (queue_.empty()) return;
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_caught(task);
        task = nullptr;
        lock.lock();
    }
}

}  // namespace vorn::commands
