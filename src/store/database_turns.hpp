#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

namespace vorn {

// The turns that this process's connections to one database file take: a write runs alone, and
// reads run together between writes. A write that waits goes before the reads that come after
// it, so that steady reads never hold it back. SQLite would make them take turns by itself, but
// its busy wait polls, and a burst of writers outwaits it; here they queue instead. Connections
// of other processes still meet that busy wait.
class DatabaseTurns {
public:
    std::shared_lock<DatabaseTurns> read() { return std::shared_lock(*this); }
    std::unique_lock<DatabaseTurns> write() { return std::unique_lock(*this); }

    // The lock's own steps, for the two locks above.
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t readers_ = 0;  // guarded by mutex_, as are the two below
    std::size_t writers_waiting_ = 0;
    bool writing_ = false;
};

}  // namespace vorn
