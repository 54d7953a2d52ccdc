// A helper is ended and waited for whatever it does, and tells its starter how it ended. The
// helpers here are small shell scripts: "+" says that one is ready, and an answer is 8 bytes of
// length (this machine's order, little-endian) and then the bytes.

#include "platform/helper_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_processes.hpp"
#include "test_support/scoped_env.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<HelperProcess> shell_helper(const std::string& script) {
    const std::vector<std::string> arguments{"sh", "-c", script};
    auto helper = HelperProcess::start("/bin/sh", arguments);
    EXPECT_TRUE(helper) << helper.error().message();
    return helper ? std::move(*helper) : nullptr;
}

constexpr HelperProcess::Times kLongTimes{.to_start = 10s, .to_answer = 10s};

HelperProcess::Outcome exchange(const std::string& script, std::string_view request = "",
                                HelperProcess::Times times = kLongTimes) {
    auto helper = shell_helper(script);
    if (!helper) return {};
    return helper->exchange(request, times, 16);
}

TEST(HelperProcess, AnswersWhatTheHelperFramedAfterReadingTheWholeRequest) {
    // The helper reads to the end of the request, which comes only once all of it is sent.
    const auto answered = exchange(
        R"(printf +; x=$(cat); printf '\005\000\000\000\000\000\000\000%s' "$x")", "hello");
    EXPECT_EQ(answered.end, HelperProcess::End::Answered);
    EXPECT_EQ(answered.answer, "hello");

    const std::string large(1024 * 1024, 'r');
    const auto after_large = exchange(
        R"(printf +; n=$(wc -c); printf '\007\000\000\000\000\000\000\000%7d' "$n")", large);
    EXPECT_EQ(after_large.end, HelperProcess::End::Answered);
    EXPECT_EQ(after_large.answer, "1048576");

    // Its time to answer starts once it is ready.
    const auto slow_to_start =
        exchange(R"(sleep 0.3; printf '+\002\000\000\000\000\000\000\000ok')", "",
                 {.to_start = 10s, .to_answer = 100ms});
    EXPECT_EQ(slow_to_start.end, HelperProcess::End::Answered);
    EXPECT_EQ(slow_to_start.answer, "ok");
}

TEST(HelperProcess, TellsEachWayAHelperEndsWithoutAnAnswer) {
    const auto cut_short = exchange(R"(printf '+\005\000\000\000\000\000\000\000hel')");
    EXPECT_EQ(cut_short.end, HelperProcess::End::Failed);
    EXPECT_EQ(cut_short.signal, 0);

    const auto crashed = exchange("kill -SEGV $$");
    EXPECT_EQ(crashed.end, HelperProcess::End::Failed);
    EXPECT_EQ(crashed.signal, SIGSEGV);

    const auto too_long = exchange(R"(printf '+\021\000\000\000\000\000\000\000'; exec sleep 30)");
    EXPECT_EQ(too_long.end, HelperProcess::End::TooLong);

    // Never ready and never reads: the time to start ends it, with its request still unsent.
    const auto not_started = exchange("exec sleep 30", std::string(1024 * 1024, 'r'),
                                      {.to_start = 100ms, .to_answer = 10s});
    EXPECT_EQ(not_started.end, HelperProcess::End::NotStarted);

    const auto out_of_time =
        exchange("printf +; exec sleep 30", "", {.to_start = 10s, .to_answer = 100ms});
    EXPECT_EQ(out_of_time.end, HelperProcess::End::OutOfTime);
}

TEST(HelperProcess, StopEndsAHelperThatAnotherThreadWaitsFor) {
    auto helper = shell_helper("exec sleep 30");
    ASSERT_TRUE(helper);
    auto waiting =
        std::async(std::launch::async, [&] { return helper->exchange("", kLongTimes, 16); });
    std::this_thread::sleep_for(20ms);
    helper->stop();
    EXPECT_EQ(waiting.get().end, HelperProcess::End::Stopped);
    // Stopping one that has been waited for signals nothing.
    helper->stop();

    auto stopped_first = shell_helper("exec sleep 30");
    ASSERT_TRUE(stopped_first);
    stopped_first->stop();
    EXPECT_EQ(stopped_first->exchange("", kLongTimes, 16).end, HelperProcess::End::Stopped);
}

TEST(HelperProcess, AHelperGetsNoEnvironmentAndNoOtherDescriptor) {
    // Opened without close-on-exec, as another thread of the program might at any moment.
    const int stray = ::dup(STDERR_FILENO);
    ASSERT_GE(stray, 3);
    ScopedEnv secret("VORN_TEST_SECRET", "token");
    const auto before = child_processes();
    const std::vector<std::string> arguments{"sleep", "30"};
    auto helper = HelperProcess::start("/bin/sleep", arguments);
    ::close(stray);
    ASSERT_TRUE(helper) << helper.error().message();
    std::vector<pid_t> started;
    std::ranges::set_difference(child_processes(), before, std::back_inserter(started));
    ASSERT_EQ(started.size(), 1u);
    const pid_t pid = started.front();

    // Asleep: past its start, when the loader holds libraries open.
    while (process_state(pid) != 'S')
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(nul_separated(pid, "cmdline"), arguments);
    EXPECT_TRUE(nul_separated(pid, "environ").empty());
    EXPECT_EQ(open_descriptors(pid), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(descriptor_target(pid, 0).starts_with("socket:"));
    EXPECT_EQ(descriptor_target(pid, 0), descriptor_target(pid, 1));
    EXPECT_EQ(descriptor_target(pid, 2), descriptor_target(getpid(), STDERR_FILENO));

    (*helper)->stop();
    EXPECT_EQ((*helper)->exchange("", kLongTimes, 16).end, HelperProcess::End::Stopped);
    // Waited for: nothing of it is left.
    EXPECT_EQ(child_processes(), before);
}

TEST(HelperProcess, AProgramThatCannotStartIsAnError) {
    const std::vector<std::string> arguments{"missing"};
    auto helper = HelperProcess::start("/nonexistent/program", arguments);
    ASSERT_FALSE(helper);
    EXPECT_EQ(helper.error().kind(), ErrorKind::Io);
    EXPECT_NE(helper.error().message().find("posix_spawn /nonexistent/program"), std::string::npos)
        << helper.error().message();
}

}  // namespace
}  // namespace vorn
