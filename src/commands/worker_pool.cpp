#include "commands/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vorn::commands {

WorkerPool::WorkerPool(std::size_t resident_threads, std::chrono::milliseconds idle_limit)
    : resident_(std::max<std::size_t>(resident_threads, 1)), idle_limit_(idle_limit) {
    try {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < resident_; ++i)
            start_thread();
    } catch (...) {
        // Threads already started must be joined, or their destruction ends the process.
        stop_and_join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    stop_and_join();
}

void WorkerPool::start_thread() {
    std::thread thread([this] { run_worker(); });
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
}

void WorkerPool::stop_and_join() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Once stopping, no thread starts or retires, so the set no longer changes.
    for (auto& [id, thread] : threads_)
        thread.join();
    threads_.clear();
    if (retired_.joinable()) retired_.join();
}

void WorkerPool::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // Each idle thread takes one queued task; a task beyond them gets a thread of its own.
        if (queue_.size() > idle_ && !stopping_) {
            try {
                start_thread();
            } catch (const std::system_error&) {
                // No thread to be had: the task waits for a busy one instead.
            }
        }
    }
    wake_.notify_one();
}

std::size_t WorkerPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t WorkerPool::default_thread_count() {
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 4);
}

void WorkerPool::run_worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken =
            wake_.wait_for(lock, idle_limit_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        // Stopping drains the queue first: every posted task still answers.
        if (!queue_.empty()) {
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) return;
        if (!woken && threads_.size() > resident_) {
            retire(lock);
            return;
        }
    }
}

void WorkerPool::retire(std::unique_lock<std::mutex>& lock) {
    const auto self = threads_.find(std::this_thread::get_id());
    std::thread previous = std::exchange(retired_, std::move(self->second));
    threads_.erase(self);
    lock.unlock();
    if (previous.joinable()) previous.join();
}

}  // namespace vorn::commands
