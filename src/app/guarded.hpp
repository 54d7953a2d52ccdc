#pragma once

#include <mutex>
#include <utility>

namespace vorn {

// A value behind its own mutex. Holders only copy it out or replace it, so no lock is ever
// held across I/O or across a second lock.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace vorn
