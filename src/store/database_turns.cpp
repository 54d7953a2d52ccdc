/*
 * Queues readers and writers on one mutex and one condition variable: a writer counts itself as
 * waiting before it sleeps, which holds back new readers while those already reading finish.
 */
#include "store/database_turns.hpp"

namespace vorn {

void DatabaseTurns::lock() {
    std::unique_lock lock(mutex_);
    ++writers_waiting_;
    changed_.wait(lock, [this] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
}

void DatabaseTurns::unlock() {
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
    }
    changed_.notify_all();
}

void DatabaseTurns::lock_shared() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
}

void DatabaseTurns::unlock_shared() {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = --readers_ == 0;
    }
    // While other readers remain, no waiting writer could go on.
    if (last) changed_.notify_all();
}

}  // namespace vorn
