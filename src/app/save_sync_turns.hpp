#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace vorn {

// One sync of a save at a time: a second sync of the same save directory waits until the
// first has finished, so that it starts from the first one's result instead of racing it.
// The directory is known by its real path, so that a save tracked under two folders (the same
// folder written two ways, or one folder inside another) is still one save. Syncs of other
// saves never wait, and a waiting sync holds no thread: the turns keep what is to run next.
class SaveSyncTurns {
public:
    // A sync's turn, held for the whole sync; giving it up lets the next sync of the save in.
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : turns_(std::exchange(other.turns_, nullptr)), save_(std::move(other.save_)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (turns_ != nullptr) turns_->give_up(std::move(save_));
        }

    private:
        friend class SaveSyncTurns;
        Turn(SaveSyncTurns* turns, std::string save) : turns_(turns), save_(std::move(save)) {}

        SaveSyncTurns* turns_;
        std::string save_;
    };

    // Gets the turn; it must only hand the turn on (queue the sync), never run the sync itself,
    // since it may be called where the sync before it ends.
    using Start = std::move_only_function<void(Turn)>;

    // Calls `start` with the save's turn: at once on this thread when no sync of the save runs,
    // otherwise when the syncs of it asked for before have given the turn up, on the thread of
    // the last of them. Resolves the directory's real path, so it touches the file system.
    void when_free(const std::filesystem::path& save_directory, Start start);

private:
    // Takes the save's key, to hand it on with the turn: handing a turn on needs no memory, so
    // that running out of it can never leave a save taken for good.
    void give_up(std::string save);

    // Held only to look at `running_`, never for the length of a sync or a start.
    std::mutex mutex_;
    // The saves whose sync runs, each with the starts of the syncs waiting for it, in order.
    std::map<std::string, std::deque<Start>> running_;
};

}  // namespace vorn
