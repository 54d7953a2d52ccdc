/*
 * Checks path helpers by the text of the path; the tests create nothing on disk, so the paths need
 * not exist.
 */
#include "saves/lexical_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace vorn {
namespace {

TEST(LexicalPaths, OnlyPathsStrictlyBelowTheFolderPass) {
    struct Case {
        const char* folder;
        const char* subtree;
        bool below;
    };
    // Dot steps are worked out before comparing: /saves/0100/.. comes to /saves itself, which is
    // not below it. Names are compared whole, so ..data is an ordinary name and /saves-other is no
    // child of /saves.
    const Case cases[] = {
        {"/saves", "/saves/0100/0", true},
        {"/saves/", "/saves/0100", true},
        {"/saves", "/saves/./0100/", true},
        {"/saves", "/saves/a/../0100", true},
        {"/saves", "/saves/..data", true},
        {"/saves", "/saves", false},
        {"/saves", "/saves/0100/..", false},
        {"/saves", "/saves/../etc", false},
        {"/saves", "/saves/0100/../../home", false},
        {"/saves", "/saves-other/0100", false},
        {"/saves", "/etc", false},
        {"/saves", "saves/0100", false},
        {"", "/saves/0100", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lies_below_folder(c.folder, c.subtree), c.below) << c.folder << " " << c.subtree;
    }
}

TEST(LexicalPaths, APathHoldingANulNeverPasses) {
    using namespace std::string_literals;
    // The system reads "/saves/..\0/a" as "/saves/..", which lies above the folder.
    EXPECT_FALSE(lies_below_folder("/saves", "/saves/..\0/a"s));
    // The s suffix keeps the bytes from the NUL on; a plain literal would stop there and test
    // another path.
    EXPECT_FALSE(lies_below_folder("/saves", "/saves/0100\0"s));
    EXPECT_FALSE(lies_below_folder("/saves\0/x"s, "/saves\0/x/0100"s));
}

TEST(LexicalPaths, AnAncestorTakesOffNamesAsWritten) {
    struct Case {
        const char* path;
        std::size_t levels;
        std::optional<std::filesystem::path> ancestor;
    };
    // Root has no name to take off, so two levels up from /a is nothing, while a/b loses both
    // names and gives an empty path, a valid answer. A trailing or doubled slash is no level.
    const Case cases[] = {
        {"/a/b/c", 1, "/a/b"}, {"/a/b/c/", 2, "/a"},    {"/a//b", 1, "/a"},
        {"/a", 1, "/"},        {"/a", 2, std::nullopt}, {"a/b", 2, ""},
        {"./a", 1, "."},       {"/", 1, std::nullopt},  {"/a/b", 0, "/a/b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_ancestor(c.path, c.levels), c.ancestor) << c.path << " " << c.levels;
    }
}

TEST(LexicalPaths, EndingNamesAreComparedAsWrittenWithoutEmptyOnes) {
    EXPECT_TRUE(ends_with_components("/x/bis/user/save", {"bis", "user", "save"}));
    EXPECT_TRUE(ends_with_components("/x/bis//user/save/", {"bis", "user", "save"}));
    // The dot counts as a name, so the last three are user, save and the dot.
    EXPECT_FALSE(ends_with_components("/x/bis/user/save/.", {"bis", "user", "save"}));
    EXPECT_FALSE(ends_with_components("/x/bis/user/Save", {"bis", "user", "save"}));
    EXPECT_FALSE(ends_with_components("user/save", {"bis", "user", "save"}));
}

}  // namespace
}  // namespace vorn
