#pragma once

#include <mutex>
#include <shared_mutex>

namespace vorn {

// The turns that this process's connections to one database file take: a write runs alone, and
// reads run together between writes. SQLite would make them take turns by itself, but its busy
// wait polls, and a burst of writers outwaits it; here they queue instead. Connections of other
// processes still meet that busy wait.
class DatabaseTurns {
public:
    std::shared_lock<std::shared_mutex> read() { return std::shared_lock(mutex_); }
    std::unique_lock<std::shared_mutex> write() { return std::unique_lock(mutex_); }

private:
    std::shared_mutex mutex_;
};

}  // namespace vorn
