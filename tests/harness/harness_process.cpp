/*
 * Runs the harness binary as a child with pipes on its three standard streams and exchanges text
 * lines with it. The constructor spawns it, send() and read_line() carry requests and answers, and
 * pending_ holds output already read but not yet handed out. finish() and kill() both close the
 * pipes, reap the child and set pid_ to -1, which makes later calls of either do nothing; the
 * destructor falls back on finish().
 */
#include "harness/harness_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace vorn {
namespace {

void fail_hard(const char* what) {
    std::perror(what);
    std::abort();
}

// A read error other than EINTR ends the text just as end of file does, so the caller gets what
// came before it.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

}  // namespace

HarnessProcess::HarnessProcess(const std::filesystem::path& data_dir,
                               const std::filesystem::path& user_data_home) {
    // A harness that stopped at start-up closes its input; writing to it must not end the test.
    ::signal(SIGPIPE, SIG_IGN);

    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps these ends out of harnesses started later: one that inherited a copy of
    // in[1] would hold this child's input open after close_input(). The dup2 copies made for the
    // child's streams do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        fail_hard("pipe2");
    }

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("XDG_DATA_HOME=" + user_data_home.string());
    // The pointers are taken once env_text is complete, since a growing vector would move its
    // strings and leave them dangling.
    std::vector<char*> env;
    for (std::string& entry : env_text)
        env.push_back(entry.data());
    env.push_back(nullptr);

    std::string binary = VORN_HARNESS_BINARY;
    std::string data_dir_text = data_dir.string();
    std::string data_dir_flag = "--data-dir";
    std::string stdio_flag = "--stdio";
    char* argv[] = {binary.data(), data_dir_flag.data(), data_dir_text.data(), stdio_flag.data(),
                    nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns its error number instead of setting errno, which perror reads.
        errno = spawned;
        fail_hard("posix_spawn");
    }

    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
}

HarnessProcess::~HarnessProcess() {
    if (pid_ > 0) finish();
}

void HarnessProcess::send(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t written = 0;
    while (input_ >= 0 && written < text.size()) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // the harness has gone; finish() tells why
        written += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> HarnessProcess::read_line() {
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (output_ended_) break;
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            output_ended_ = true;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    // Output that ended without a line break still gives its last piece as a line, once; the next
    // call finds nothing.
    if (pending_.empty()) return std::nullopt;
    return std::exchange(pending_, std::string());
}

std::string HarnessProcess::call(std::string_view request) {
    send(request);
    return read_line().value_or("<no answer: the harness ended>");
}

void HarnessProcess::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

HarnessProcess::Exit HarnessProcess::finish() {
    Exit exit;
    if (pid_ <= 0) return exit;
    close_input();
    // Both outputs are drained before waitpid(), because a child blocked on a full pipe would not
    // exit.
    while (auto line = read_line())
        exit.lines.push_back(std::move(*line));
    exit.error_text = read_all(errors_);
    ::close(output_);
    ::close(errors_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit;
}

void HarnessProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    close_input();
    ::close(output_);
    ::close(errors_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace vorn
