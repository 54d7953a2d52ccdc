#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace vorn {

// One sync of a title at a time: a second sync of the same folder and title waits until the
// first has finished, so that it starts from the first one's result instead of racing it.
// Syncs of other titles never wait.
class TitleSyncTurns {
public:
    using Title = std::pair<std::int64_t, std::string>;  // folder id, title id

    // A sync's turn, held for the whole sync; giving it up lets the next sync of the title in.
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : turns_(std::exchange(other.turns_, nullptr)), title_(std::move(other.title_)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (turns_ != nullptr) turns_->give_up(title_);
        }

    private:
        friend class TitleSyncTurns;
        Turn(TitleSyncTurns* turns, Title title) : turns_(turns), title_(std::move(title)) {}

        TitleSyncTurns* turns_;
        Title title_;
    };

    // Blocks while another sync of this title runs.
    Turn wait_for_turn(std::int64_t folder_id, std::string title_id);

private:
    void give_up(const Title& title);

    // Held only to look at `running_`, never for the length of a sync.
    std::mutex mutex_;
    std::condition_variable given_up_;
    std::set<Title> running_;
};

}  // namespace vorn
