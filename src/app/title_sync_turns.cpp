#include "app/title_sync_turns.hpp"

namespace vorn {

TitleSyncTurns::Turn TitleSyncTurns::wait_for_turn(std::int64_t folder_id, std::string title_id) {
    Title title{folder_id, std::move(title_id)};
    std::unique_lock lock(mutex_);
    given_up_.wait(lock, [&] { return !running_.contains(title); });
    running_.insert(title);
    return Turn(this, std::move(title));
}

void TitleSyncTurns::give_up(const Title& title) {
    {
        std::lock_guard lock(mutex_);
        running_.erase(title);
    }
    given_up_.notify_all();
}

}  // namespace vorn
