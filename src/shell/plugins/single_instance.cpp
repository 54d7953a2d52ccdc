#include "shell/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system_calls.hpp"
#include "platform/unique_fd.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxHandOverBytes = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kHandOverPatience = std::chrono::seconds(1);

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return fail(AppError::io_message("socket path too long: " + text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

sockaddr* as_sockaddr(sockaddr_un& address) {
    // The socket API takes the generic address type by design.
    return reinterpret_cast<sockaddr*>(
        &address);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// The error of a socket call just failed, naming the socket.
AppError socket_call_failed(std::string_view call, const sockaddr_un& address) {
    const int error = errno;
    return AppError::io_call(call, static_cast<const char*>(address.sun_path), error);
}

// One attempt: true when the running instance took the arguments, false when it does not
// listen (not yet, or no longer).
Result<bool> hand_over(const sockaddr_un& address, std::string_view message) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(socket_call_failed("socket", address));
    sockaddr_un target = address;
    if (::connect(fd.get(), as_sockaddr(target), sizeof target) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return false;
        return fail(socket_call_failed("connect", address));
    }
    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(socket_call_failed("send", address));
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

Result<InstanceListener> listen_as_first(UniqueFd lock, const fs::path& socket_path,
                                         sockaddr_un address) {
    // Holding the lock: any socket file left is from an instance that has ended.
    (void)sys::unlink(socket_path);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return fail(socket_call_failed("socket", address));
    // The directory is private to the user and every peer's uid is checked on accept.
    if (::bind(listener.get(), as_sockaddr(address), sizeof address) != 0)
        return fail(socket_call_failed("bind", address));
    if (::listen(listener.get(), 8) != 0) return fail(socket_call_failed("listen", address));
    return InstanceListener(std::move(lock), std::move(listener));
}

bool is_private_directory(const fs::path& dir, bool follow_links) {
    const auto info = follow_links ? sys::stat(dir) : sys::lstat(dir);
    return info && S_ISDIR(info->st_mode) && info->st_uid == ::geteuid() &&
           (info->st_mode & 077) == 0;
}

}  // namespace

Result<fs::path> instance_socket_dir(std::string_view xdg_runtime_dir) {
    // Whoever can enter the directory could hold the lock and receive the next launch's
    // arguments.
    if (fs::path runtime(xdg_runtime_dir);
        runtime.is_absolute() && is_private_directory(runtime, true))
        return runtime;
    const uid_t uid = ::geteuid();
    fs::path dir = fs::path("/tmp") / ("vorn-" + std::to_string(uid));
    if (auto made = sys::mkdir(dir, 0700); !made && made.error().os_code() != EEXIST) {
        return fail(made.error());
    }
    // Someone else may have made it first: it must be ours, private, and not a link.
    if (!is_private_directory(dir, false))
        return fail(AppError::io_message("refusing the shared directory " + dir.string() +
                                         ": not a private directory of this user"));
    return dir;
}

std::optional<std::vector<std::string>> InstanceListener::accept_arguments() const {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) return std::nullopt;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::geteuid())
        return std::nullopt;
    // A sender that stalls, or trickles, must not hold the window's loop: one allowance for
    // the whole message, not for each read.
    const auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
    std::string message;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{connection.get(), POLLIN, 0};
        const int ready =
            left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
        if (message.size() > kMaxHandOverBytes) return std::nullopt;
    }
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t end = message.find('\0'); end != std::string::npos;
         end = message.find('\0', start)) {
        arguments.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    if (arguments.empty()) return std::nullopt;
    return arguments;
}

Result<std::optional<InstanceListener>> claim_single_instance(
    const fs::path& dir, std::string_view name, std::span<const std::string> arguments) {
    const fs::path lock_path = dir / (std::string(name) + ".lock");
    const fs::path socket_path = dir / (std::string(name) + ".sock");
    auto address = socket_address(socket_path);
    if (!address) return fail(address.error());
    std::string message;
    for (const std::string& argument : arguments) {
        message += argument;
        message += '\0';
    }

    auto opened = sys::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!opened) return fail(opened.error());
    UniqueFd lock = std::move(*opened);
    // The running instance may still be between taking the lock and listening, or be ending:
    // no longer listening, its lock about to go.
    const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
    for (;;) {
        auto locked = sys::flock(lock.get(), LOCK_EX | LOCK_NB);
        if (locked) {
            auto listener = listen_as_first(std::move(lock), socket_path, *address);
            if (!listener) return fail(listener.error());
            return std::optional<InstanceListener>(std::move(*listener));
        }
        if (locked.error().os_code() != EWOULDBLOCK) return fail(locked.error());
        auto handed = hand_over(*address, message);
        if (!handed) return fail(handed.error());
        if (*handed) return std::optional<InstanceListener>();
        if (std::chrono::steady_clock::now() > deadline)
            return fail(AppError::io_call("connect", socket_path.native(), ECONNREFUSED));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace vorn::shell
