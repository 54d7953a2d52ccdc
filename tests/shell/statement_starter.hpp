#pragma once

// This test program started again as a program of the page's statements, which it kills while
// one of them runs: it loads "sqlite:endless.db" of the directory it is given and waits for a
// statement on it that never ends.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::test {

inline constexpr std::string_view kStartAnEndlessStatement = "--start-an-endless-statement";
// Counts on in the statement's process until something ends it.
inline constexpr std::string_view kCountsForever =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// The starter, killed and waited for when it goes; none when it could not be started.
class StatementStarter {
public:
    explicit StatementStarter(const std::filesystem::path& data_dir) {
        std::string name = "statement-starter";
        std::string flag(kStartAnEndlessStatement);
        std::string dir = data_dir.string();
        char* argv[] = {name.data(), flag.data(), dir.data(), nullptr};
        char* no_environment[] = {nullptr};
        if (::posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, no_environment) != 0)
            pid_ = -1;
    }
    StatementStarter(const StatementStarter&) = delete;
    StatementStarter& operator=(const StatementStarter&) = delete;
    ~StatementStarter() { kill(); }

    pid_t pid() const { return pid_; }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace vorn::test
