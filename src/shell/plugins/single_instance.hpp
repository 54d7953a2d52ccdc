#pragma once

// One running instance per user: the first launch holds a lock and listens on a Unix socket
// in a directory private to the user; a later launch hands its arguments over and ends.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn::shell {

// $XDG_RUNTIME_DIR when it names a directory private to this user, else /tmp/vorn-<uid>, created
// with mode 0700 and refused unless it is a real directory that only this user can enter.
Result<std::filesystem::path> instance_socket_dir(std::string_view xdg_runtime_dir);

class InstanceListener {
public:
    InstanceListener(UniqueFd lock, UniqueFd listener)
        : lock_(std::move(lock)), listener_(std::move(listener)) {}

    // Readable when a later launch is waiting to hand over.
    int fd() const { return listener_.get(); }
    // Takes one waiting hand-over. None when it came from another user or carried nothing.
    std::optional<std::vector<std::string>> accept_arguments() const;

private:
    UniqueFd lock_;
    UniqueFd listener_;  // closed before the lock goes
};

// The listener when this is the first instance; none when the arguments were handed to the
// running one (the caller then ends).
Result<std::optional<InstanceListener>> claim_single_instance(
    const std::filesystem::path& dir, std::string_view name,
    std::span<const std::string> arguments);

}  // namespace vorn::shell
