#include "platform/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/system_calls.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_SANITIZED 1
#endif
#endif

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// The helper's first byte: it is ready, and its time to answer starts.
constexpr char kReady = '+';
// The answer's length goes first, so that the starter tells a whole answer from one cut short.
using FrameLength = std::uint64_t;

struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes{};
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// A helper from its start until a HelperProcess owns it: ended and waited for when anything
// between fails, running out of memory included, or it would stay a zombie while the program runs.
class StartedHelper {
public:
    explicit StartedHelper(pid_t pid) : pid_(pid) {}
    StartedHelper(const StartedHelper&) = delete;
    StartedHelper& operator=(const StartedHelper&) = delete;
    ~StartedHelper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    pid_t pid() const { return pid_; }
    void owned() { pid_ = 0; }

private:
    pid_t pid_;
};

AppError spawn_error(std::string_view call, const char* program, int code) {
    return AppError::io_call(call, program, code);
}

// The length the frame in `got` announces; none until it has come.
std::optional<FrameLength> framed_length(std::string_view got) {
    if (got.size() < sizeof(FrameLength)) return std::nullopt;
    FrameLength length = 0;
    std::memcpy(&length, got.data(), sizeof length);
    return length;
}

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

Result<void> set_limit(int resource, rlim_t soft, rlim_t hard, const char* name) {
    const rlimit limit{soft, hard};
    if (::setrlimit(resource, &limit) != 0)
        return fail(AppError::io_call("setrlimit", name, errno));
    return {};
}

#ifndef VORN_SANITIZED
// The address space this process holds now: the first figure of /proc/self/statm, in pages.
Result<std::size_t> address_space_now() {
    auto file = sys::open("/proc/self/statm", sys::kForReading);
    if (!file) return fail(file.error());
    char text[128];
    auto got = sys::read(file->get(), std::as_writable_bytes(std::span(text)));
    if (!got) return fail(got.error());
    std::size_t pages = 0;
    if (std::from_chars(text, text + *got, pages).ec != std::errc())
        return fail(AppError::io_message("/proc/self/statm holds no size"));
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

}  // namespace

Result<std::unique_ptr<HelperProcess>> HelperProcess::start(
    const char* program, std::span<const std::string> arguments) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return fail(spawn_error("socketpair", program, errno));
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);

    SpawnActions actions;
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t every;
    sigemptyset(&none);
    sigfillset(&every);
    sigdelset(&every, SIGKILL);
    sigdelset(&every, SIGSTOP);
    // Another thread may open a descriptor without close-on-exec at any moment, so every one
    // but the three standard ones is closed by name.
    if (posix_spawn_file_actions_adddup2(&actions.actions, theirs.get(), STDIN_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&actions.actions, theirs.get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1) != 0 ||
        posix_spawnattr_setsigmask(&attributes.attributes, &none) != 0 ||
        posix_spawnattr_setsigdefault(&attributes.attributes, &every) != 0 ||
        posix_spawnattr_setflags(&attributes.attributes,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0)
        return fail(spawn_error("posix_spawn_file_actions", program, ENOMEM));

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Whatever the environment holds, a token or a key among it, stays out of the helper.
    char* no_environment[] = {nullptr};

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program, &actions.actions, &attributes.attributes,
                                      argv.data(), no_environment);
    if (spawned != 0) return fail(spawn_error("posix_spawn", program, spawned));
    StartedHelper started(pid);
    theirs.reset();
    const int flags = ::fcntl(ours.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(spawn_error("fcntl", program, errno));
    auto helper = std::make_unique<HelperProcess>(started.pid(), std::move(ours));
    started.owned();
    return helper;
}

HelperProcess::~HelperProcess() {
    end_and_wait();
}

void HelperProcess::stop() {
    stopped_ = true;
    // Wakes exchange() at once, even while something the helper left behind holds its end.
    ::shutdown(socket_.get(), SHUT_RDWR);
    std::lock_guard lock(reaping_);
    if (!reaped_) ::kill(pid_, SIGKILL);
}

int HelperProcess::end_and_wait() {
    {
        std::lock_guard lock(reaping_);
        if (reaped_) return signal_;
        ::kill(pid_, SIGKILL);
    }
    // Waits for it to end without taking its status, so that its pid names nothing else
    // while stop() may still signal it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(reaping_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return signal_;
}

HelperProcess::Outcome HelperProcess::exchange(std::string_view request, Times times,
                                               std::size_t max_answer_bytes) {
    const int fd = socket_.get();
    std::size_t sent = 0;
    bool sending = true;
    bool ready = false;
    auto deadline = Clock::now() + times.to_start;
    std::string got;
    Outcome outcome;
    const auto finish_sending = [&] {
        sending = false;
        ::shutdown(fd, SHUT_WR);
    };
    if (request.empty()) finish_sending();

    for (;;) {
        if (stopped_) {
            outcome.end = End::Stopped;
            break;
        }
        const int wait = milliseconds_until(deadline);
        if (wait == 0) {
            outcome.end = ready ? End::OutOfTime : End::NotStarted;
            break;
        }
        pollfd watch{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        const int polled = ::poll(&watch, 1, wait);
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        if (sending && (watch.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t written =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (written > 0) {
                sent += static_cast<std::size_t>(written);
                if (sent == request.size()) finish_sending();
            } else if (errno != EAGAIN && errno != EINTR) {
                // Gone: its end of the socket says how.
                sending = false;
            }
        }
        if ((watch.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        char buffer[64 * 1024];
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (received <= 0) break;
        got.append(buffer, static_cast<std::size_t>(received));
        if (!ready) {
            if (got.front() != kReady) break;
            ready = true;
            got.erase(0, 1);
            deadline = Clock::now() + times.to_answer;
        }
        const std::optional<FrameLength> length = framed_length(got);
        if (!length) continue;
        if (*length > max_answer_bytes) {
            outcome.end = End::TooLong;
            break;
        }
        // More than the frame is never sent.
        if (got.size() - sizeof(FrameLength) >= *length) {
            outcome.end = End::Answered;
            outcome.answer = got.substr(sizeof(FrameLength), static_cast<std::size_t>(*length));
            break;
        }
    }
    const int signal = end_and_wait();
    // A helper stopped while it answered has not answered.
    if (stopped_ && outcome.end != End::Answered) outcome.end = End::Stopped;
    if (outcome.end == End::Failed) outcome.signal = signal;
    return outcome;
}

Result<void> limit_this_helper(const HelperLimits& limits) {
    // The thread that started it waits for it to end, so its starter's death is the whole
    // program's, and nothing is left to answer.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return fail(AppError::io_call("prctl", "PR_SET_PDEATHSIG", errno));
    if (auto set = set_limit(RLIMIT_CORE, 0, 0, "RLIMIT_CORE"); !set) return set;
    // Past the soft limit the system sends SIGXCPU, past the hard one SIGKILL.
    const auto cpu = static_cast<rlim_t>(limits.processor_time.count());
    if (auto set = set_limit(RLIMIT_CPU, cpu, cpu + 1, "RLIMIT_CPU"); !set) return set;
#ifndef VORN_SANITIZED
    auto held = address_space_now();
    if (!held) return fail(held.error());
    const auto space = static_cast<rlim_t>(*held + limits.added_address_space);
    if (auto set = set_limit(RLIMIT_AS, space, space, "RLIMIT_AS"); !set) return set;
#endif
    ::alarm(static_cast<unsigned>(limits.clock_time.count()));
    return {};
}

Result<std::string> read_helper_request(std::size_t max_bytes) {
    if (auto told = sys::write_all(STDOUT_FILENO, std::string_view(&kReady, 1)); !told)
        return fail(told.error());
    std::string request;
    std::vector<std::byte> buffer(64 * 1024);
    for (;;) {
        auto got = sys::read(STDIN_FILENO, buffer);
        if (!got) return fail(got.error());
        if (*got == 0) return request;
        if (request.size() + *got > max_bytes)
            return fail(AppError::io_message("the request is longer than its limit of " +
                                             std::to_string(max_bytes) + " bytes"));
        request.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

Result<void> write_helper_answer(std::string_view answer) {
    const FrameLength length = answer.size();
    char header[sizeof length];
    std::memcpy(header, &length, sizeof length);
    if (auto written = sys::write_all(STDOUT_FILENO, std::string_view(header, sizeof header));
        !written)
        return written;
    return sys::write_all(STDOUT_FILENO, answer);
}

}  // namespace vorn
