#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/helper_threads.hpp"

namespace vorn {

// Numbered chunks of one job, handed out in order to whichever thread asks next and marked
// finished one by one, so that one thread can follow the finished ones in order while others
// still work ahead of it. One failed chunk stops the handing out.
class ChunkBoard {
public:
    explicit ChunkBoard(std::size_t chunks);

    std::size_t size() const { return finished_.size(); }
    // The next chunk nobody has taken yet; none when all are taken or one failed.
    std::optional<std::size_t> claim();
    // Takes `chunk` when it is the next one nobody has taken.
    bool claim_exactly(std::size_t chunk);
    void finish(std::size_t chunk, bool succeeded);
    // Waits until `chunk` is finished; false when a chunk failed instead.
    bool wait_for(std::size_t chunk);
    bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> finished_;  // guarded by mutex_
};

// Works `chunk` and marks it finished: `work(chunk)` answers whether it succeeded. A chunk whose
// work throws is marked failed, so that no more are handed out, and the exception goes on.
template <class Work>
void work_chunk(ChunkBoard& board, Work& work, std::size_t chunk) {
    bool succeeded = false;
    try {
        succeeded = work(chunk);
    } catch (...) {
        board.finish(chunk, false);
        throw;
    }
    board.finish(chunk, succeeded);
}

// Takes and works chunks until none are left.
template <class Work>
void work_chunks(ChunkBoard& board, Work& work) {
    while (const std::optional<std::size_t> chunk = board.claim())
        work_chunk(board, work, *chunk);
}

// How many helpers a job of `chunks` chunks is worth beside the calling thread.
unsigned helper_count(std::size_t chunks);

// Works every chunk of `board` on the calling thread and as many helpers as the job is worth,
// and returns once they have all finished. An exception from any chunk's work is thrown here.
template <class Work>
void work_all_chunks(ChunkBoard& board, Work& work, Helpers helpers = Helpers::AsBudgeted) {
    auto helper = [&] { work_chunks(board, work); };
    HelperThreads threads(helper_count(board.size()), helper, helpers);
    helper();
    threads.join();
}

// Runs `each(i)` for every i below `count`, `per_chunk` at a time on the calling thread and
// helpers; `each` answers false to stop the handing out. Answers whether none did.
template <class Each>
bool work_all_in_chunks(std::size_t count, std::size_t per_chunk, const Each& each,
                        Helpers helpers = Helpers::AsBudgeted) {
    ChunkBoard board((count + per_chunk - 1) / per_chunk);
    auto work = [&](std::size_t chunk) {
        const std::size_t end = std::min(count, (chunk + 1) * per_chunk);
        for (std::size_t i = chunk * per_chunk; i < end; ++i) {
            if (!each(i)) return false;
        }
        return true;
    };
    work_all_chunks(board, work, helpers);
    return !board.failed();
}

}  // namespace vorn
