/*
 * Checks the path functions as work on text alone: no folder or file is made, and the answers
 * follow from the names and slashes given. Two of the tests run tables of cases and print the path
 * when one fails. Joining and taking apart are checked against each other, so a change to one side
 * shows in the other.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {
namespace {

TEST(Paths, AtOrBelowCountsTheRootItselfAndStrictlyBelowDoesNot) {
    struct Case {
        const char* path;
        const char* root;
        bool at_or_below;
        // False for the root itself, also when it is written with a slash at its end: "/data/" is
        // at "/data", not below it.
        bool strictly_below;
    };
    const Case cases[] = {
        {"/data/vorn.db", "/data", true, true},
        {"/data/a/b", "/data/", true, true},
        {"/data", "/data", true, false},
        {"/data/", "/data", true, false},
        {"/", "/", true, false},
        {"/data-other/x", "/data", false, false},
        {"/etc", "/data", false, false},
        {"/data/x/../../etc", "/data", true, true},  // nothing is folded: callers fold first
        {"data/x", "/data", false, false},
        {"/data/x", "", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(at_or_below(c.path, c.root), c.at_or_below) << c.path << " " << c.root;
        EXPECT_EQ(strictly_below(c.path, c.root), c.strictly_below) << c.path << " " << c.root;
    }
}

TEST(Paths, JoinedPathPutsOneSlashBetweenTwoNonEmptyParts) {
    EXPECT_EQ(joined_path("a/b", "c"), "a/b/c");
    EXPECT_EQ(joined_path("/save", "c"), "/save/c");
    EXPECT_EQ(joined_path("", "c"), "c");
    EXPECT_EQ(joined_path("/save", ""), "/save");
    EXPECT_EQ(joined_path("/", "c"), "/c");
    // The empty name adds no slash of its own, so these four names give a/b/c.
    const std::string_view names[] = {"a", "", "b", "c"};
    EXPECT_EQ(joined_path(names), "a/b/c");
    EXPECT_EQ(joined_path(std::span<const std::string_view>()), "");
}

TEST(Paths, NamesOfPathAreTheTextsBetweenSlashesAndNoneIsEmpty) {
    struct Case {
        const char* path;
        std::vector<std::string_view> names;
        // What follows the last slash, so "/save//x/" has an empty last name although its names
        // end in x.
        const char* last_name;
    };
    const Case cases[] = {
        {"a/b/c", {"a", "b", "c"}, "c"},
        {"/save//x/", {"save", "x"}, ""},
        {"./a/../b", {".", "a", "..", "b"}, "b"},
        {"name", {"name"}, "name"},
        {"/", {}, ""},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names_of_path(c.path), c.names) << c.path;
        EXPECT_EQ(last_name_of_path(c.path), c.last_name) << c.path;
        // The parent and the last name make up the path again.
        const std::string_view path = c.path;
        // A path with no slash is left out: "name" has an empty parent and would come back as
        // "/name".
        if (path.find('/') != std::string_view::npos) {
            EXPECT_EQ(
                std::string(parent_of_path(path)) + "/" + std::string(last_name_of_path(path)),
                path);
        }
    }
}

TEST(Paths, AnyFolderAboveAsksEachFolderOnTheWayFromTheTop) {
    std::vector<std::string_view> asked;
    const auto ask_all = [&](std::string_view folder) {
        asked.push_back(folder);
        // Answering false keeps the walk going, so asked ends up with every folder above the path.
        return false;
    };
    EXPECT_FALSE(any_folder_above("a/b/c", ask_all));
    // The path itself, a/b/c, is not asked about.
    EXPECT_EQ(asked, (std::vector<std::string_view>{"a", "a/b"}));
    asked.clear();
    EXPECT_FALSE(any_folder_above("c", ask_all));
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(any_folder_above("a/b/c", [](std::string_view folder) { return folder == "a"; }));
}

TEST(Paths, ParentOfPathTakesOffWhatJoinedPathPutOn) {
    EXPECT_EQ(parent_of_path(joined_path("a/b", "c")), "a/b");
    EXPECT_EQ(parent_of_path(joined_path("/save", "c")), "/save");
    EXPECT_EQ(parent_of_path("c"), "");
}

}  // namespace
}  // namespace vorn
