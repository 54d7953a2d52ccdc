#include "app/save_sync_turns.hpp"

#include <utility>

#include "platform/real_path.hpp"

namespace vorn {

void SaveSyncTurns::when_free(const std::filesystem::path& save_directory, Start start) {
    std::string save = real_path_of(save_directory);
    {
        std::lock_guard lock(mutex_);
        auto [running, first] = running_.try_emplace(save);
        if (!first) {
            running->second.push_back(std::move(start));
            return;
        }
    }
    start(Turn(this, std::move(save)));
}

void SaveSyncTurns::give_up(std::string save) {
    Start next;
    {
        std::lock_guard lock(mutex_);
        auto running = running_.find(save);
        if (running == running_.end()) return;
        if (running->second.empty()) {
            running_.erase(running);
            return;
        }
        next = std::move(running->second.front());
        running->second.pop_front();
    }
    // The save stays taken: the turn goes straight to the next sync.
    try {
        next(Turn(this, std::move(save)));
    } catch (...) {
        // That sync is lost, not the turn: its Turn, gone with the throw, let the next one in.
    }
}

}  // namespace vorn
