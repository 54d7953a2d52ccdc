#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The harness binary as a child process, spoken to through pipes on its standard streams.
class HarnessProcess {
public:
    struct Exit {
        int status = -1;  // exit status, or -1 when it did not exit normally
        std::vector<std::string> lines;
        std::string error_text;
    };

    // `user_data_home` becomes the child's XDG_DATA_HOME, so nothing of the real user's
    // folders is read or written.
    HarnessProcess(const std::filesystem::path& data_dir,
                   const std::filesystem::path& user_data_home);
    ~HarnessProcess();

    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;

    void send(std::string_view line);
    // The next line of standard output; none once it has ended.
    std::optional<std::string> read_line();
    // Sends one request and waits for the next answer line.
    std::string call(std::string_view request);

    // Ends the input, then collects the rest of both outputs and the exit status.
    Exit finish();
    // Ends the harness at once, as a crash or a kill would, and reaps it.
    void kill();

private:
    void close_input();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string pending_;
    bool output_ended_ = false;
};

}  // namespace vorn
