/*
 * Tests how launches of one program find each other through a lock file and a Unix socket in a
 * common directory. The launch that claims first gets an instance with a descriptor to watch; a
 * later claim hands over its arguments and gets an empty optional, and the first reads them with
 * accept_arguments. Both sides run in this one process, so the tests poll the descriptor before
 * they accept. The last case checks which directory is chosen.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins/single_instance.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::shell {
namespace {

// True if the descriptor becomes ready within `ms` milliseconds, which for a listening socket
// means that a connection is waiting. poll gives 0 on a timeout and -1 on an error, so both count
// as false.
bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
    TempDir dir;
    const std::vector<std::string> first_args{"vorn"};
    auto first = claim_single_instance(dir.path(), "app.test", first_args);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->has_value());

    // The empty argument and the one with a space show that the boundaries between arguments
    // survive the transfer.
    const std::vector<std::string> second_args{"vorn", "vorn://open?x=1", "", "two words"};
    auto second = claim_single_instance(dir.path(), "app.test", second_args);
    ASSERT_TRUE(second) << second.error().message();
    // The claim succeeded but holds no instance: this launch is not the first.
    EXPECT_FALSE(second->has_value());

    ASSERT_TRUE(readable_within((*first)->fd(), 2000));
    EXPECT_EQ((*first)->accept_arguments(), second_args);
}

TEST(SingleInstance, TheNextLaunchAfterTheFirstEndedBecomesTheFirst) {
    TempDir dir;
    const std::vector<std::string> args{"vorn"};
    {
        auto first = claim_single_instance(dir.path(), "app.test", args);
        ASSERT_TRUE(first && first->has_value());
    }
    // The socket file of the ended instance is still there; the lock is not.
    auto next = claim_single_instance(dir.path(), "app.test", args);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(next->has_value());
}

// An instance whose window has closed stops listening before its lock goes: a launch meanwhile
// waits for the lock and becomes the first, rather than hand over to an instance that ends.
TEST(SingleInstance, ALaunchWhileTheFirstEndsBecomesTheFirst) {
    TempDir dir;
    const std::vector<std::string> args{"vorn"};
    {
        auto first = claim_single_instance(dir.path(), "app.test", args);
        ASSERT_TRUE(first && first->has_value());
    }
    // The ended instance's socket file is still there, its lock still held by another holder.
    const int ending = ::open((dir.path() / "app.test.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(ending, 0);
    // A flock belongs to the open file description, so this separate open conflicts with a claim
    // in the same process just as another process would.
    ASSERT_EQ(::flock(ending, LOCK_EX), 0);
    // Closing the only descriptor releases the lock after about 300 ms, which leaves the claim
    // below time to meet it while it is held.
    std::thread lock_goes([ending] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(ending);
    });
    auto next = claim_single_instance(dir.path(), "app.test", args);
    lock_goes.join();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(next->has_value());
}

TEST(SingleInstance, EachLaunchOfManyIsHandedOverIntact) {
    TempDir dir;
    auto first = claim_single_instance(dir.path(), "app.test", std::vector<std::string>{"vorn"});
    ASSERT_TRUE(first && first->has_value());
    // One instance serves all five launches, and the differing numbers would show a message left
    // over from an earlier round.
    for (int i = 0; i < 5; ++i) {
        const std::vector<std::string> args{"vorn", "vorn://link/" + std::to_string(i)};
        auto later = claim_single_instance(dir.path(), "app.test", args);
        ASSERT_TRUE(later && !later->has_value());
        ASSERT_TRUE(readable_within((*first)->fd(), 2000));
        EXPECT_EQ((*first)->accept_arguments(), args);
    }
}

TEST(SingleInstance, ASenderThatTricklesIsCutOffInsteadOfHoldingTheLoop) {
    TempDir dir;
    auto first = claim_single_instance(dir.path(), "app.test", std::vector<std::string>{"vorn"});
    ASSERT_TRUE(first && first->has_value());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir.path() / "app.test.sock").string();
    // The extra byte copies the terminating zero. The path must fit in sun_path, which holds only
    // about a hundred bytes.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int sender = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // One byte every 100 ms for 3 s: each read is quick, the whole message is not.
    std::thread trickle([sender] {
        for (int i = 0; i < 30; ++i) {
            // Once the receiver has hung up, MSG_NOSIGNAL makes send return an error instead of
            // raising a SIGPIPE that would end the whole test program.
            if (::send(sender, i % 2 == 0 ? "x" : "\0", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(sender);
    });
    ASSERT_TRUE(readable_within((*first)->fd(), 2000));
    EXPECT_EQ((*first)->accept_arguments(), std::nullopt);
    trickle.join();
}

TEST(InstanceSocketDir, UsesTheRuntimeDirOrAPrivateFallback) {
    TempDir runtime_dir;
    auto runtime = instance_socket_dir(runtime_dir.path().string());
    ASSERT_TRUE(runtime);
    EXPECT_EQ(*runtime, runtime_dir.path());

    const std::string missing = (runtime_dir.path() / "missing").string();
    // A real directory with an absolute path, but mode 0755 opens it to other users, so it must be
    // passed over.
    TempDir shared_dir;
    ::chmod(shared_dir.path().c_str(), 0755);
    const std::string shared = shared_dir.path().string();
    // An empty setting, a relative path, a missing directory and a shared one all lead to the same
    // fallback, named after the effective user id.
    for (std::string_view unset : {std::string_view(), std::string_view("relative/dir"),
                                   std::string_view(missing), std::string_view(shared)}) {
        auto fallback = instance_socket_dir(unset);
        ASSERT_TRUE(fallback) << fallback.error().message();
        EXPECT_EQ(*fallback, "/tmp/vorn-" + std::to_string(::geteuid()));
        struct stat info {};
        // lstat does not follow links, so a symbolic link at this name would fail the directory
        // check below.
        ASSERT_EQ(::lstat(fallback->c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask keeps the bits of group and others: 0700 gives 0, while 0755 would give 055.
        EXPECT_EQ(info.st_mode & 077, 0U);
    }
}

}  // namespace
}  // namespace vorn::shell
