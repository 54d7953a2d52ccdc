/*
 * Reads files through read_regular_file and RegularFile and checks what is given, what is absent
 * and what is refused. A missing file is a value with nothing in it, while a file of the wrong
 * kind or over the limit is an error naming the path. The files are built in a temporary folder,
 * or /proc/self/status is read, which has content but reports a size of zero.
 */
#include "platform/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, ReadsAWholeFileOrAFileALinkLeadsTo) {
    TempDir dir;
    write_text(dir.path() / "small.json", "{\"a\":1}");
    write_text(dir.path() / "empty", "");
    fs::create_symlink(dir.path() / "small.json", dir.path() / "link");
    // The text is 7 bytes long, so a limit equal to the size is still enough.
    EXPECT_EQ(read_regular_file(dir.path() / "small.json", 7).value(), "{\"a\":1}");
    EXPECT_EQ(read_regular_file(dir.path() / "link", 100).value(), "{\"a\":1}");
    EXPECT_EQ(read_regular_file(dir.path() / "empty", 0).value(), "");
    EXPECT_EQ(read_regular_file(dir.path() / "missing", 100).value(), std::nullopt);
    EXPECT_EQ(read_regular_file(dir.path() / "dangling", 100).value(), std::nullopt);
}

// Each of these would make a plain reader wait for ever, read without end, or fail with a text
// that does not say which file.
TEST(RegularFile, AnythingElseIsRefusedAtOnceWithItsPath) {
    TempDir dir;
    make_fifo(dir.path() / "fifo");
    // Opening follows the link to a device whose zeros never end.
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    fs::create_symlink(dir.path() / "fifo", dir.path() / "link-to-fifo");
    fs::create_directory(dir.path() / "directory");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path() / "socket").string();
    // The address was zeroed, so copying one byte less than the field holds leaves the path ended
    // by a zero.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    // Binding is what makes the socket appear as a file in the folder.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    for (const char* name : {"fifo", "zero", "link-to-fifo", "directory", "socket"}) {
        const fs::path path = dir.path() / name;
        auto read = read_regular_file(path, 1 << 20);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error().kind(), ErrorKind::Io);
        EXPECT_EQ(read.error().message(), "I/O error: " + path.string() + ": not a regular file");
    }
    ::close(sock);
}

TEST(RegularFile, MoreThanTheLimitIsRefusedWithItsPath) {
    TempDir dir;
    const fs::path path = dir.path() / "settings.json";
    write_text(path, std::string(10, 'x'));
    EXPECT_EQ(read_regular_file(path, 10).value(), std::string(10, 'x'));
    auto over = read_regular_file(path, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "I/O error: " + path.string() + ": larger than 9 bytes");
}

// Files of the proc file system report no size, yet have content: the limit counts what is
// read, not what the size said.
TEST(RegularFile, TheLimitHoldsWhateverTheSizeSaid) {
    auto file = RegularFile::open("/proc/self/status");
    ASSERT_TRUE(file && *file);
    // Reported as 0, so comparing the size with the limit of 16 below would let this file through.
    EXPECT_EQ((*file)->size(), 0u);
    auto status = (*file)->read_all(1 << 20);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("Name:"));
    auto limited = read_regular_file("/proc/self/status", 16);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message(), "I/O error: /proc/self/status: larger than 16 bytes");
}

// What the save scanners read: the start of a file, however long it is or says it is.
TEST(RegularFile, ReadUpToGivesTheStartOrTheWholeOfAShorterFile) {
    TempDir dir;
    write_text(dir.path() / "ExtraData0", "0123456789");
    // The limits lie below, at and just above the 10 bytes; the largest size_t would wrap to 0 if
    // one were added to it.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{8}, std::size_t{10},
                                    std::size_t{11}, static_cast<std::size_t>(-1)}) {
        // Opened anew for each limit, so that each read begins at the start.
        auto file = RegularFile::open(dir.path() / "ExtraData0");
        ASSERT_TRUE(file && *file);
        // substr also stops at the end, so limits of 10 and more expect the whole text.
        EXPECT_EQ((*file)->read_up_to(limit).value(), std::string("0123456789").substr(0, limit))
            << limit;
    }
    auto proc = RegularFile::open("/proc/self/status");
    ASSERT_TRUE(proc && *proc);
    EXPECT_EQ((*proc)->read_up_to(5).value(), "Name:");
}

}  // namespace
}  // namespace vorn
