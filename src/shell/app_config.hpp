#pragma once

// The constant value the desktop shell is started with: product, version, identifier, the
// one window, icons, plugin settings, the page's assets and the page's permissions.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.hpp"
#include "shell/assets.hpp"

namespace vorn {

inline constexpr std::string_view kProductName = "Vorn";
inline constexpr std::string_view kVersionText = "1.0.6";
inline constexpr std::string_view kAppIdentifier = "app.vorn.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// MAJOR.MINOR.PATCH[-pre.release][+build.meta] by the Semantic Versioning rules.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// The settings that shape the window; the rest keep the shell's defaults.
struct WindowSettings {
    std::string label;
    bool create = true;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width, min_height, max_width, max_height;
    std::optional<int> x, y;
    bool center = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool visible = true, focus = true, focusable = true, decorations = true, shadow = true;
    bool transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false, content_protected = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false, use_https_scheme = false;
    bool javascript_disabled = false;
};

enum class SecurityPattern : unsigned char { Plain, Isolation };

struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_paths;
    SecurityPattern pattern = SecurityPattern::Plain;
    std::vector<std::string> capabilities;
    std::optional<std::map<std::string, std::string>> headers;
    bool freeze_prototype = false;
};

struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
};
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

struct BuildSettings {
    std::optional<ParsedUrl> dev_url;
    std::string frontend_dist;
    bool remove_unused_commands = false;
    std::vector<std::string> additional_watch_folders;
};

struct PackagingSettings {
    std::vector<std::string> icons;
};

struct ApplicationConfig {
    std::string product_name;
    std::optional<std::string> main_binary_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool with_global_script_object = false;
    BuildSettings build;
    PackagingSettings bundle;
    // Plugin name to its settings as JSON text.
    std::map<std::string, std::string> plugins;
};

struct PackageInformation {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowIcon {
    std::span<const unsigned char> rgba;
    int width = 0;
    int height = 0;
};

// 16 x 16 pixels, RGBA, fully opaque.
inline constexpr int kWindowIconSize = 16;
const std::array<unsigned char, 16 * 16 * 4>& window_icon_pixels();

struct ApplicationContext {
    ApplicationConfig config;
    PackageInformation package_info;
    std::optional<std::vector<unsigned char>> app_icon;
    std::optional<WindowIcon> default_window_icon;
    shell::AccessState access;
    shell::EmbeddedAssets assets;
    std::optional<std::vector<std::string>> global_api_scripts;
};

// Builds the whole value in one pass; the error names a constant that did not parse.
std::expected<ApplicationContext, std::string> build_application_context(
    shell::EmbeddedAssets assets);

// The URL schemes the deep-link plugin settings declare for desktop systems.
std::vector<std::string> deep_link_schemes(const ApplicationConfig& config);

}  // namespace vorn
