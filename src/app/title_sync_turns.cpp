#include "app/title_sync_turns.hpp"

#include <system_error>

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Links and "." or ".." resolved as far as the path exists, the rest as written, without a
// trailing separator; a save that does not exist yet is still known by its path.
std::string real_path_of(const fs::path& directory) {
    std::error_code code;
    fs::path real = fs::weakly_canonical(directory, code);
    if (code) real = fs::absolute(directory, code).lexically_normal();
    if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();
    return real.native();
}

}  // namespace

TitleSyncTurns::Turn TitleSyncTurns::wait_for_turn(const fs::path& save_directory) {
    std::string save = real_path_of(save_directory);
    std::unique_lock lock(mutex_);
    given_up_.wait(lock, [&] { return !running_.contains(save); });
    running_.insert(save);
    return Turn(this, std::move(save));
}

void TitleSyncTurns::give_up(const std::string& save) {
    {
        std::lock_guard lock(mutex_);
        running_.erase(save);
    }
    given_up_.notify_all();
}

}  // namespace vorn
