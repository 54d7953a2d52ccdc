#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vorn {

// One sync of a save at a time: a second sync of the same save directory waits until the
// first has finished, so that it starts from the first one's result instead of racing it.
// The directory is known by its real path, so that a save tracked under two folders (the same
// folder written two ways, or one folder inside another) is still one save. Syncs of other
// saves never wait.
class TitleSyncTurns {
public:
    // A sync's turn, held for the whole sync; giving it up lets the next sync of the save in.
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : turns_(std::exchange(other.turns_, nullptr)), save_(std::move(other.save_)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (turns_ != nullptr) turns_->give_up(save_);
        }

    private:
        friend class TitleSyncTurns;
        Turn(TitleSyncTurns* turns, std::string save) : turns_(turns), save_(std::move(save)) {}

        TitleSyncTurns* turns_;
        std::string save_;
    };

    // Blocks while another sync of this save directory runs.
    Turn wait_for_turn(const std::filesystem::path& save_directory);

private:
    void give_up(const std::string& save);

    // Held only to look at `running_`, never for the length of a sync.
    std::mutex mutex_;
    std::condition_variable given_up_;
    std::set<std::string> running_;
};

}  // namespace vorn
