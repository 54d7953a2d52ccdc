#include "saves/lexical_paths.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(LexicalPaths, OnlyPathsStrictlyBelowTheFolderPass) {
    struct Case {
        const char* folder;
        const char* subtree;
        bool below;
    };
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
    EXPECT_FALSE(lies_below_folder("/saves", "/saves/0100\0"s));
    EXPECT_FALSE(lies_below_folder("/saves\0/x"s, "/saves\0/x/0100"s));
}

}  // namespace
}  // namespace vorn
