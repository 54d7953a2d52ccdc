/*
 * Checks upload_filename() against a table: "cemu" adds the human name, if there is one, and the
 * .wiiu ending, while the other platforms listed give the bare title id.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sync/upload_filename.hpp"

namespace vorn {
namespace {

TEST(UploadFilename, DependsOnThePlatformAndTheHumanName) {
    const std::string id = "0100000000001000";
    // The platform is case-sensitive, so "Cemu" gets the bare id. A single space still counts as a
    // name, which puts two spaces before .wiiu.
    const struct {
        const char* platform;
        std::optional<std::string> human_name;
        std::string expected;
    } cases[] = {
        {"cemu", "Zelda", id + " __ Zelda.wiiu"},
        {"cemu", std::nullopt, id + ".wiiu"},
        {"cemu", "", id + ".wiiu"},
        {"cemu", " ", id + " __  .wiiu"},
        {"cemu", "A/B: C", id + " __ A/B: C.wiiu"},
        {"Cemu", "Zelda", id},
        {"ryujinx", "Zelda", id},
        {"", std::nullopt, id},
    };
    for (const auto& c : cases) {
        TrackedFolder folder;
        folder.platform = c.platform;
        RyujinxTitle title;
        title.title_id = id;
        title.human_name = c.human_name;
        EXPECT_EQ(upload_filename(folder, title), c.expected)
            << c.platform << " " << c.human_name.value_or("(none)");
    }
}

}  // namespace
}  // namespace vorn
