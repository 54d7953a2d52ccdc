/*
 * Makes system calls through the sys wrappers in a temporary folder and checks both their results
 * and the errors they give. The first tests cover refusals: the text and code of each error, and
 * which absences count as no error at all. The rest read a folder entry by entry and remove whole
 * trees, with links planted to show that nothing outside is touched. Calls relative to a
 * descriptor need it open, so its owner is kept alive while the number is used.
 */
#include "platform/system_calls.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "test_support/files.hpp"
#include "test_support/refusals.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// What a refused call answers: its name, its files by their full paths, the system's text and
// code; a descriptor, or a path relative to one, is named by where it is.
TEST(SystemCalls, ARefusalNamesTheCallItsFilesAndTheSystemsText) {
    TempDir temp;
    // Made canonical because a descriptor is named by where it really is, which would differ if
    // the temporary folder were reached through a link.
    const std::string dir = fs::canonical(temp.path()).string();
    write_text(temp.path() / "a", "a");
    fs::create_directory(temp.path() / "folder");
    auto directory = sys::open(dir, sys::kDirectory);
    ASSERT_TRUE(directory);
    // A bare number: directory owns it and must live until the last case has run.
    const int at = directory->get();
    struct Case {
        const char* label;
        // Kept as a function so that the call is made in the loop, under its own trace label.
        std::function<AppError()> refused;
        std::string detail;
        int code;
    };
    const auto error_of = [](auto result) { return result.error(); };
    const Case cases[] = {
        {"open of a missing file",
         [&] { return error_of(sys::open(dir + "/missing", sys::kForReading)); },
         "open " + dir + "/missing: No such file or directory (os error 2)", ENOENT},
        {"a path relative to a directory",
         [&] { return error_of(sys::open(at, "missing", sys::kForReading)); },
         "open " + dir + "/missing: No such file or directory (os error 2)", ENOENT},
        {"two files", [&] { return error_of(sys::rename(at, "a", "gone/b")); },
         "rename " + dir + "/a to " + dir + "/gone/b: No such file or directory (os error 2)",
         ENOENT},
        {"an exchange", [&] { return error_of(sys::rename_exchange(at, "a", "b")); },
         "rename (exchange) " + dir + "/a and " + dir +
             "/b: No such file or directory (os error 2)",
         ENOENT},
        {"a place taken", [&] { return error_of(sys::mkdir(at, "folder", 0777)); },
         "mkdir " + dir + "/folder: File exists (os error 17)", EEXIST},
        {"a descriptor alone",
         [&] {
             std::byte byte{};
             return error_of(sys::read(at, std::span(&byte, 1)));
         },
         "read " + dir + ": Is a directory (os error 21)", EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const AppError error = c.refused();
        EXPECT_EQ(error.kind(), ErrorKind::Io);
        EXPECT_EQ(error.detail(), c.detail);
        EXPECT_EQ(error.os_code(), c.code);
    }
    // call_failure leaves out the paths that detail gives.
    EXPECT_EQ(error_of(sys::rename(at, "a", "gone/b")).call_failure(),
              "rename: No such file or directory (os error 2)");
}

TEST(SystemCalls, NothingThereIsNoneAndOnlyOtherRefusalsAreErrors) {
    TempDir temp;
    write_text(temp.path() / "file", "x");
    EXPECT_TRUE(sys::lstat_if_any(temp.path() / "file").value());
    EXPECT_FALSE(sys::lstat_if_any(temp.path() / "missing").value());
    // A file on the way.
    EXPECT_FALSE(sys::lstat_if_any(temp.path() / "file" / "below").value());
    const auto looped = (temp.path() / "loop").string();
    // The link names itself, so following it never ends. The path asked about has to go on to
    // "below", since lstat does not follow a link that is the last part.
    fs::create_symlink("loop", looped);
    auto refused = sys::lstat_if_any(looped + "/below");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), ELOOP);
}

TEST(SystemCalls, AListingGivesEveryNameButTheDotsOnce) {
    TempDir temp;
    write_text(temp.path() / "a", "a");
    fs::create_directory(temp.path() / "b");
    fs::create_directory_symlink("b", temp.path() / "c");
    auto listing = sys::DirectoryListing::open(temp.path());
    ASSERT_TRUE(listing);
    std::vector<std::string> names;
    for (;;) {
        auto entry = listing->next();
        ASSERT_TRUE(entry);
        // A null entry marks the end; an error would have stopped the test just above.
        if (*entry == nullptr) break;
        names.emplace_back((*entry)->d_name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // A link in a listed folder's place is refused when asked.
    auto through_link = sys::DirectoryListing::open(temp.path().string() + "/c", O_NOFOLLOW);
    ASSERT_FALSE(through_link);
    // On Linux a link opened with both O_DIRECTORY and O_NOFOLLOW gives ENOTDIR, where O_NOFOLLOW
    // alone gives ELOOP.
    EXPECT_EQ(through_link.error().os_code(), ENOTDIR);
}

TEST(SystemCalls, ARemovedTreeTakesAllInItAndFollowsNoLink) {
    TempDir temp;
    const fs::path outside = temp.path() / "outside";
    const fs::path tree = temp.path() / "tree";
    fs::create_directories(outside);
    fs::create_directories(tree / "deep" / "er");
    fs::create_directory(tree / "empty");
    write_text(outside / "kept.sav", "kept");
    write_text(tree / "a.sav", "a");
    write_text(tree / "deep" / "er" / "b.sav", "b");
    // Following this link or the next would delete kept.sav in the folder outside.
    fs::create_directory_symlink(outside, tree / "to_folder");
    fs::create_symlink(outside / "kept.sav", tree / "to_file");
    const fs::path file = temp.path() / "file.sav";
    write_text(file, "f");

    sys::remove_tree(tree);
    sys::remove_tree(file);
    sys::remove_tree(temp.path() / "missing");

    // symlink_status looks at the name itself, so a link left there with its target gone would
    // still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(read_text(outside / "kept.sav"), "kept");
}

// Deeper than the descriptors the process may hold, and each path longer than a path may be:
// the walk keeps a few open whatever the depth, and follows no link at the bottom either.
TEST(SystemCalls, ATreeDeeperThanTheDescriptorLimitIsRemovedWhole) {
    TempDir temp;
    const fs::path outside = temp.path() / "outside";
    fs::create_directory(outside);
    write_text(outside / "kept.sav", "kept");
    {
        auto opened = sys::open(temp.path(), sys::kDirectory);
        ASSERT_TRUE(opened);
        UniqueFd here = std::move(*opened);
        const char* name = "tree";
        // The first folder is "tree" and the 1999 below it have names of 20 characters, so the
        // lowest path runs to about 42,000.
        for (int level = 0; level < 2000; ++level, name = "a-folder-of-the-tree") {
            ASSERT_TRUE(sys::mkdir(here.get(), name, 0755));
            // Each folder is made and opened from the one above it, as a path from the top would
            // soon be too long to pass.
            auto below = sys::open(here.get(), name, sys::kDirectory);
            ASSERT_TRUE(below);
            here = std::move(*below);
        }
        ASSERT_EQ(::symlinkat(outside.c_str(), here.get(), "to_folder"), 0);
        ASSERT_TRUE(sys::mkdir(here.get(), "last", 0755));
    }
    {
        // 256 descriptors against 2000 levels: holding one open for each level would run out.
        const test::LoweredLimit few(RLIMIT_NOFILE, 256);
        ASSERT_TRUE(few.in_effect());
        sys::remove_tree(temp.path() / "tree");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path() / "tree")));
    EXPECT_EQ(read_text(outside / "kept.sav"), "kept");
}

}  // namespace
}  // namespace vorn
