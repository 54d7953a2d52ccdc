#include "platform/paths.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Paths, AtOrBelowCountsTheRootItselfAndStrictlyBelowDoesNot) {
    struct Case {
        const char* path;
        const char* root;
        bool at_or_below;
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
}

TEST(Paths, ParentOfPathTakesOffWhatJoinedPathPutOn) {
    EXPECT_EQ(parent_of_path(joined_path("a/b", "c")), "a/b");
    EXPECT_EQ(parent_of_path(joined_path("/save", "c")), "/save");
    EXPECT_EQ(parent_of_path("c"), "");
}

}  // namespace
}  // namespace vorn
