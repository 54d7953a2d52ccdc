#pragma once

// Work whose cost no bound inside it can promise runs in a helper process: this same program
// started again with a hidden first argument, under limits of its own on memory and processor
// time, talking to the process that started it over one socket. That process ends it at its
// deadline or when asked, whatever it is doing at that moment.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace vorn {

// The program that is running, to be started again as a helper.
inline constexpr const char* kThisProgram = "/proc/self/exe";

class HelperProcess {
public:
    enum class End : std::uint8_t {
        Answered,    // a whole answer came
        NotStarted,  // it was not ready within its time to start
        OutOfTime,   // it was ready, but its time to answer ran out first
        Stopped,     // stop() ended it
        TooLong,     // the answer grew past its bound
        Failed,      // it ended without a whole answer, by itself or by a limit of its own
    };
    struct Times {
        // From now until the helper is ready, its program loaded and its limits set.
        std::chrono::milliseconds to_start{};
        // From then until its answer is whole.
        std::chrono::milliseconds to_answer{};
    };
    struct Outcome {
        End end = End::Failed;
        // Answered: the answer's bytes.
        std::string answer;
        // Failed: the signal that ended it, or 0 when it exited.
        int signal = 0;
    };

    // Starts `program` with `arguments` (the first is its name), with nothing in its environment,
    // its standard input and output one socket to this object, its standard error this
    // process's, no other descriptor, every signal at its default and none blocked.
    static Result<std::unique_ptr<HelperProcess>> start(const char* program,
                                                        std::span<const std::string> arguments);

    HelperProcess(pid_t pid, UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {}
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    // Ends the helper if it is still there, and waits for it.
    ~HelperProcess();

    // Once: sends `request` and the end of it, waits for the helper to be ready (it says so as
    // read_helper_request starts), then reads one answer that write_helper_answer framed, of at
    // most `max_answer_bytes`. The helper is ended and waited for before this returns, whatever
    // came of it, so nothing of it outlives the call.
    Outcome exchange(std::string_view request, Times times, std::size_t max_answer_bytes);

    // From any thread at any time: ends the helper at once, and exchange() answers Stopped.
    void stop();

private:
    // Ends the helper and waits for it: answers the signal that ended it, 0 when it exited.
    int end_and_wait();

    const pid_t pid_;
    UniqueFd socket_;
    std::atomic<bool> stopped_ = false;
    // A pid is only signalled while it still names the helper: until it has been waited for.
    std::mutex reaping_;
    bool reaped_ = false;
    int signal_ = 0;
};

// The helper's side.

struct HelperLimits {
    // Address space the helper may take beyond what it holds when it sets its limits.
    std::size_t added_address_space = 0;
    // Processor time, and time by the clock, after which the system ends the helper.
    std::chrono::seconds processor_time{};
    std::chrono::seconds clock_time{};
};

// Sets `limits` on this process, with no core file, and makes it end with its starter; for a
// helper, before it opens anything. Sanitizer builds reserve vast address space for their own
// bookkeeping, so there the address space is left unlimited.
Result<void> limit_this_helper(const HelperLimits& limits);
// Tells the starter that this helper is ready, then reads the request: standard input to its
// end, refused past `max_bytes`.
Result<std::string> read_helper_request(std::size_t max_bytes);
// The one answer, on standard output, framed so that the starter knows when it has all of it.
Result<void> write_helper_answer(std::string_view answer);

}  // namespace vorn
