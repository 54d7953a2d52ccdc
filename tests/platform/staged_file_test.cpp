/*
 * Takes a file through staging, writing and committing, and checks what the folder holds
 * afterwards. Each TEST_P runs once for each StagedName, taken from GetParam. A StagedFile is
 * created in the target's own folder, takes bytes through write, and reaches the target's name
 * only by commit; one destroyed before that leaves no file. replace_file does all of this in one
 * call, and its refusals must leave the folder as it was.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/staged_file.hpp"
#include "test_support/files.hpp"
#include "test_support/refusals.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Only a view: the text must outlive the span, as the literals passed here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both routes, the unnamed file and the one named from the start, end in the same files.
class StagedFileTest : public ::testing::TestWithParam<StagedName> {
protected:
    Result<StagedFile> create() const {
        return StagedFile::create(dir.path(), FileAccess::OwnerOnly, GetParam());
    }

    // Each test gets its own fixture object and so a folder of its own.
    TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(BothNamings, StagedFileTest,
                         ::testing::Values(StagedName::WhenCommitted, StagedName::FromTheStart),
                         [](const ::testing::TestParamInfo<StagedName>& naming) {
                             // This text ends the test's name, so that a failure tells which
                             // naming it came from.
                             return naming.param == StagedName::WhenCommitted ? "WhenCommitted"
                                                                              : "FromTheStart";
                         });

TEST_P(StagedFileTest, CommittingReplacesTheTargetWholeAndLeavesNothingElse) {
    write_text(dir.path() / "target", "old");
    // A second name for the old file. It keeps reading "old" only if the commit puts a new file
    // under the target's name and does not write into the old one.
    fs::create_hard_link(dir.path() / "target", dir.path() / "backup");
    auto staged = create();
    ASSERT_TRUE(staged) << staged.error().message();
    // Named from the start, the file shows while it is written; unnamed, it does not.
    EXPECT_EQ(names_in(dir.path()).size(), GetParam() == StagedName::FromTheStart ? 3u : 2u);
    ASSERT_TRUE(staged->write(bytes_of("new")));
    ASSERT_TRUE(staged->commit(dir.path() / "target"));

    EXPECT_EQ(read_text(dir.path() / "target"), "new");
    EXPECT_EQ(read_text(dir.path() / "backup"), "old");
    EXPECT_EQ(mode_of(dir.path() / "target"), 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"backup", "target"}));
}

TEST_P(StagedFileTest, ANewTargetIsCommittedAndADroppedFileLeavesNothing) {
    {
        auto staged = create();
        ASSERT_TRUE(staged);
        ASSERT_TRUE(staged->write(bytes_of("first")));
        ASSERT_TRUE(staged->commit(dir.path() / "new"));
    }
    {
        auto dropped = create();
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->write(bytes_of("never committed")));
    }
    EXPECT_EQ(read_text(dir.path() / "new"), "first");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new"});
}

// A temporary file left by a process that was killed does not stand in the way.
TEST_P(StagedFileTest, ANameLeftByAKilledRunIsPassedOver) {
    // Carries this process's own id, as one left by an earlier process of the same id would.
    const std::string left = ".vorn-" + std::to_string(::getpid()) + "-0.tmp";
    write_text(dir.path() / left, "left behind");
    auto staged = create();
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->write(bytes_of("new")));
    ASSERT_TRUE(staged->commit(dir.path() / "target"));
    EXPECT_EQ(read_text(dir.path() / "target"), "new");
    EXPECT_EQ(read_text(dir.path() / left), "left behind");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{left, "target"}));
}

// The staged file is no name the user knows (an unnamed one's reads "{dir}/#8 (deleted)"): a
// failure names the file being replaced, with the call and the system's text.
TEST_P(StagedFileTest, AFailedReplacementNamesTheTargetAndLeavesItAsItWas) {
    const fs::path target = dir.path() / "state.json";
    const auto replace = [&](std::string_view bytes) {
        return replace_file(target, bytes, FileAccess::Ordinary, GetParam());
    };
    // Its ASSERT leaves only this lambda; the test goes on after a failure here.
    const auto expect_refused = [&](const Result<void>& replaced, const std::string& detail) {
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().kind(), ErrorKind::Io);
        EXPECT_EQ(replaced.error().detail(), detail);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    };

    write_text(target, "old");
    {
        const test::LoweredLimit size_limit(RLIMIT_FSIZE, 4096);
        ASSERT_TRUE(size_limit.in_effect());
        // Twice the limit of 4096, so the write fails while the target has not been touched.
        const Result<void> too_large = replace(std::string(8192, 'x'));
        expect_refused(too_large, "write " + target.string() + ": File too large (os error 27)");
    }
    EXPECT_EQ(read_text(target), "old");

    fs::remove(target);
    // A file cannot be renamed over a directory, so this refusal comes at the last step, with the
    // bytes already staged; the folder inside shows that nothing was cleared away first.
    fs::create_directories(target / "kept");
    expect_refused(replace("new"), "rename " + target.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(names_in(target), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace vorn
