/*
 * Assembles the fixed value the desktop shell starts from and holds the small parsers that work
 * needs. build_application_context copies the constants into the config, runs the development URL
 * and the version text through parse_url and parse_semantic_version, and stops at the first that
 * does not parse. The window icon is computed at compile time, and the context only views its
 * pixels. deep_link_schemes later reads the plugin settings back out of the config's JSON text.
 * Nothing here keeps changing state, so the functions can be called in any order.
 */
#include "shell/app_config.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "json/json_value.hpp"

namespace vorn {
namespace {

constexpr std::string_view kDevUrl = "http://localhost:5173";

// Pixels lie row by row from the top, four bytes each, which is the layout WindowIcon::rgba is
// read with. The function must stay usable in a constant expression because kWindowIcon is
// initialised from it.
constexpr std::array<unsigned char, 16 * 16 * 4> draw_window_icon() {
    constexpr unsigned char cream[4] = {251, 245, 236, 255};
    constexpr unsigned char ink[4] = {36, 27, 22, 255};
    constexpr unsigned char coral[4] = {240, 136, 115, 255};
    std::array<unsigned char, 16 * 16 * 4> pixels{};
    for (int y = 0; y < kWindowIconSize; ++y) {
        for (int x = 0; x < kWindowIconSize; ++x) {
            const unsigned char* colour = cream;
            // A "V" of two-pixel strokes meeting at the bottom, and a coral dot beside it.
            if (y >= 3 && y <= 12) {
                // Integer division moves each stroke one column inwards every two rows. At y = 3
                // the strokes cover columns 3-4 and 11-12; at y = 12, (12 - 3) / 2 is 4, so left
                // is 7, right is 8 and both cover columns 7-8.
                const int left = 3 + (y - 3) / 2;
                const int right = 12 - (y - 3) / 2;
                if (x == left || x == left + 1 || x == right || x == right - 1) colour = ink;
            }
            // Checked after the strokes, so coral would win where the two overlap. In rows 11 and
            // 12 the strokes are at columns 7-8, clear of the dot.
            if ((x == 11 || x == 12) && (y == 11 || y == 12)) colour = coral;
            // The byte offset is (y * 16 + x) * 4 + c, so the pixel at x = 11, y = 11 starts at
            // byte 748.
            for (int c = 0; c < 4; ++c)
                pixels[static_cast<std::size_t>(y * kWindowIconSize + x) * 4 + static_cast<std::size_t>(c)] =
                    colour[c];
        }
    }
    return pixels;
}

// Has static storage, so spans and references to it stay valid for the whole run.
constexpr std::array<unsigned char, 16 * 16 * 4> kWindowIcon = draw_window_icon();

// The emptiness check matters because all_of is true for an empty range.
bool is_numeric(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can
// hold.
bool is_identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
}

// Splits at dots and refuses empty parts, so "a..b" and a trailing dot both fail. With
// numeric_rules, "01" is refused while "0" and "0a" pass; build metadata is parsed without them,
// so "+001" is accepted.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text,
                                                                 bool numeric_rules) {
    std::vector<std::string> out;
    for (;;) {
        auto dot = text.find('.');
        // For the last part dot is npos, and substr then takes all that is left.
        std::string_view part = text.substr(0, dot);
        if (part.empty() || !std::ranges::all_of(part, is_identifier_char))
            return std::unexpected("empty or invalid identifier");
        if (numeric_rules && is_numeric(part) && part.size() > 1 && part.front() == '0')
            return std::unexpected("numeric identifier with a leading zero");
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

std::expected<std::uint64_t, std::string> number(std::string_view part) {
    if (!is_numeric(part)) return std::unexpected("expected a number");
    if (part.size() > 1 && part.front() == '0') return std::unexpected("leading zero");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The part holds only digits by now, so the one possible failure is a value above 64 bits, and
    // the end pointer needs no check.
    if (error != std::errc{}) return std::unexpected("number out of range");
    return value;
}

WindowSettings main_window() {
    WindowSettings window;
    window.label = std::string(kMainWindowLabel);
    window.url = "index.html";
    window.title = std::string(kProductName);
    window.width = 900;
    window.height = 640;
    window.min_width = 720;
    window.min_height = 520;
    return window;
}

}  // namespace

const std::array<unsigned char, 16 * 16 * 4>& window_icon_pixels() {
    return kWindowIcon;
}

// Cuts the text from the right: build metadata, then pre-release, then the three numbers.
// "1.2.3-rc.1+b-7" gives build {"b-7"}, pre-release {"rc", "1"} and 1, 2, 3.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::string_view core = text;
    std::string_view build, pre;
    // The plus is handled first because build metadata may contain hyphens; searching for the
    // minus first would take the "b" of "1.0.0+a-b" for a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        auto parts = identifiers(build, false);
        if (!parts) return std::unexpected("build metadata: " + parts.error());
        version.build = std::move(*parts);
    }
    if (auto minus = core.find('-'); minus != std::string_view::npos) {
        pre = core.substr(minus + 1);
        core = core.substr(0, minus);
        auto parts = identifiers(pre, true);
        if (!parts) return std::unexpected("pre-release: " + parts.error());
        version.pre_release = std::move(*parts);
    }
    std::uint64_t* fields[3] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::unexpected("expected MAJOR.MINOR.PATCH");
        auto value = number(core.substr(0, dot));
        if (!value) return std::unexpected(value.error());
        *fields[i] = *value;
        core.remove_prefix(dot == std::string_view::npos ? core.size() : dot + 1);
    }
    return version;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
    auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("no scheme");
    ParsedUrl url;
    url.scheme = std::string(text.substr(0, colon));
    std::ranges::transform(url.scheme, url.scheme.begin(),
                           [](char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = text.substr(colon + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
        std::uint16_t port = 0;
        std::string_view digits = authority.substr(port_colon + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The end check refuses trailing characters such as "80x". An empty port and one above
        // 65535 already fail in from_chars.
        if (error != std::errc{} || end != digits.data() + digits.size())
            return std::unexpected("invalid port");
        url.port = port;
        authority = authority.substr(0, port_colon);
    }
    if (authority.empty()) return std::unexpected("no host");
    url.host = std::string(authority);
    return url;
}

std::expected<ApplicationContext, std::string> build_application_context(
    shell::EmbeddedAssets assets) {
    ApplicationContext context;

    ApplicationConfig& config = context.config;
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersionText);
    config.identifier = std::string(kAppIdentifier);
    config.windows.push_back(main_window());
    auto dev_url = parse_url(kDevUrl);
    if (!dev_url) return std::unexpected("development URL: " + dev_url.error());
    config.build.dev_url = std::move(*dev_url);
    config.build.frontend_dist = "../dist";
    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.ico"};
    // Kept as JSON text and parsed only when deep_link_schemes asks for it.
    config.plugins.emplace("deep-link", R"({"desktop":{"schemes":["vorn"]}})");

    auto version = parse_semantic_version(kVersionText);
    if (!version) return std::unexpected("version: " + version.error());
    context.package_info =
        PackageInformation{std::string(kProductName), std::move(*version), "", "", "vorn-desktop"};

    // Stores a view of kWindowIcon, not a copy.
    context.default_window_icon = WindowIcon{kWindowIcon, kWindowIconSize, kWindowIconSize};
    context.access = shell::build_access_state();
    context.assets = std::move(assets);
    return context;
}

// Settings that are missing, do not parse or have another shape give an empty list rather than an
// error, and list items that are not strings are skipped. The config built above yields {"vorn"}.
std::vector<std::string> deep_link_schemes(const ApplicationConfig& config) {
    std::vector<std::string> schemes;
    auto entry = config.plugins.find("deep-link");
    if (entry == config.plugins.end()) return schemes;
    auto value = json::parse(entry->second);
    if (!value) return schemes;
    const json::Value* desktop = value->is_object() ? value->find("desktop") : nullptr;
    const json::Value* list =
        desktop != nullptr && desktop->is_object() ? desktop->find("schemes") : nullptr;
    if (list == nullptr || list->type != json::Type::Array) return schemes;
    for (const json::Value& item : list->items) {
        if (item.type == json::Type::String) schemes.push_back(item.text);
    }
    return schemes;
}

}  // namespace vorn
