/*
 * Checks the fixed description of the application: how version text is parsed, what the built
 * context says about the window, the package and the access grants, and what the default icon
 * looks like. Both context tests build it from empty assets, so these settings do not depend on an
 * embedded page. The parser is tested by itself first, since the package version is later compared
 * as a parsed value.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/app_config.hpp"

namespace vorn {
namespace {

TEST(SemanticVersion, ParsesTheCoreAndTheOptionalParts) {
    EXPECT_EQ(parse_semantic_version("1.0.6").value(), (SemanticVersion{1, 0, 6, {}, {}}));
    // The part after the hyphen and the part after the plus sign are each split at dots, so rc.1
    // becomes two identifiers that are kept as text.
    EXPECT_EQ(parse_semantic_version("2.10.0-rc.1+build.7").value(),
              (SemanticVersion{2, 10, 0, {"rc", "1"}, {"build", "7"}}));
    // Exactly three numbers are required. Leading zeros are refused in the core and in a numeric
    // pre-release identifier, and a hyphen or plus sign must be followed by identifiers that are
    // not empty.
    for (std::string_view bad : {"", "1", "1.0", "1.0.6.1", "01.0.6", "1.0.x", "1.0.6-", "1.0.6+",
                                 "1.0.6-rc..1", "1.0.6-01", "v1.0.6"}) {
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    }
}

TEST(ApplicationContext, DescribesTheOneWindowAndThePackage) {
    auto context = build_application_context(shell::EmbeddedAssets{});
    ASSERT_TRUE(context) << context.error();
    const ApplicationConfig& config = context->config;
    EXPECT_EQ(config.product_name, "Vorn");
    EXPECT_EQ(config.version, "1.0.6");
    EXPECT_EQ(config.identifier, "app.vorn.desktop");
    ASSERT_EQ(config.windows.size(), 1U);
    const WindowSettings& window = config.windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Vorn");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(std::pair(window.width, window.height), std::pair(900, 640));
    EXPECT_EQ(window.min_width, 720);
    EXPECT_EQ(window.min_height, 520);
    EXPECT_FALSE(window.max_width || window.max_height || window.x || window.y);
    EXPECT_FALSE(window.center);
    EXPECT_TRUE(window.resizable && window.visible && window.decorations);
    EXPECT_FALSE(config.security.content_security_policy);
    EXPECT_EQ(config.bundle.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.ico"}));
    EXPECT_EQ(deep_link_schemes(config), std::vector<std::string>{"vorn"});
    EXPECT_EQ(context->package_info.package_name, "vorn-desktop");
    EXPECT_EQ(context->package_info.version, (SemanticVersion{1, 0, 6, {}, {}}));
    EXPECT_EQ(context->access.grants.allowed_commands.size(), 95U);
    EXPECT_FALSE(context->app_icon || context->global_api_scripts);
}

TEST(WindowIcon, IsAnOpaqueCreamSquareWithADarkMarkAndACoralAccent) {
    auto context = build_application_context(shell::EmbeddedAssets{});
    ASSERT_TRUE(context && context->default_window_icon);
    const WindowIcon& icon = *context->default_window_icon;
    EXPECT_EQ(icon.width, 16);
    EXPECT_EQ(icon.height, 16);
    // 16 by 16 pixels at four bytes each make 1024 bytes.
    ASSERT_EQ(icon.rgba.size(), 1024U);
    // Compares addresses, not contents: the icon must refer to the very buffer that
    // window_icon_pixels() returns, not to a copy.
    EXPECT_EQ(icon.rgba.data(), window_icon_pixels().data());

    // Each pixel falls into at most one class, so a total of 256 proves that no pixel has a colour
    // outside the three. More than 128 cream pixels means that the background fills over half of
    // the square.
    int cream = 0, dark = 0, coral = 0;
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        EXPECT_EQ(icon.rgba[i + 3], 255);
        const int r = icon.rgba[i], g = icon.rgba[i + 1], b = icon.rgba[i + 2];
        if (r == 251 && g == 245 && b == 236)
            ++cream;
        else if (r + g + b < 150)
            ++dark;
        else if (r > 200 && g < 160 && b < 140)
            ++coral;
    }
    EXPECT_GT(cream, 128);
    EXPECT_GT(dark, 0);
    EXPECT_GT(coral, 0);
    EXPECT_EQ(cream + dark + coral, 256);
}

}  // namespace
}  // namespace vorn
