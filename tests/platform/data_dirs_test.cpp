/*
 * Checks where application data goes: first by giving user_data_home_from the two texts directly,
 * then by setting the environment that app_data_dir reads.
 */
#include <gtest/gtest.h>

#include "platform/data_dirs.hpp"
#include "test_support/scoped_env.hpp"

namespace vorn {
namespace {

TEST(DataDirs, DataHomeFollowsTheXdgRule) {
    struct Case {
        std::string_view xdg;
        std::string_view home;
        std::optional<std::filesystem::path> expected;
    };
    // An empty or relative XDG text counts as unset, and then the home is used; a home that is
    // empty or relative gives nothing.
    const Case cases[] = {
        {"/xdg/data", "/home/u", "/xdg/data"},
        {"", "/home/u", "/home/u/.local/share"},
        {"relative/data", "/home/u", "/home/u/.local/share"},
        {"", "", std::nullopt},
        {"", "relative-home", std::nullopt},
        {"relative/data", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_data_home_from(c.xdg, c.home), c.expected)
            << "xdg=" << c.xdg << " home=" << c.home;
    }
}

TEST(DataDirs, AppDataDirJoinsTheIdentifier) {
    ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg-data");
    auto dir = app_data_dir("org.example.vorn");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, std::filesystem::path("/tmp/xdg-data/org.example.vorn"));
}

TEST(DataDirs, NoDataFolderIsAnInternalError) {
    // Both must be gone, since HOME alone would still give a folder under .local/share.
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto dir = app_data_dir("org.example.vorn");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), AppError::internal("app_data_dir: unknown path"));
}

}  // namespace
}  // namespace vorn
