/*
 * Finds emulator save folders and lists the titles in them. The commands leave AppState alone and
 * work from their arguments, the disk and the default Ryujinx root. Where there is nothing to
 * report, the lookups answer null, while a scan for an unknown platform is an error.
 */
#include "commands/title_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "json/json_writer.hpp"
#include "saves/cemu_scanner.hpp"
#include "saves/disk_lookups.hpp"
#include "saves/lexical_paths.hpp"
#include "saves/ryujinx_scanner.hpp"
#include "saves/ryujinx_title.hpp"

namespace fs = std::filesystem;

namespace vorn::commands {
namespace {

std::string optional_text(const std::optional<std::string_view>& text) {
    return text ? json::quote(*text) : std::string(kNullAnswer);
}

std::string ryujinx_root_answer() {
    std::optional<fs::path> root = default_ryujinx_save_root();
    if (!root) return std::string(kNullAnswer);
    return json::quote(path_text(*root));
}

// The first match wins, so a path that fits both layouts counts as Ryujinx. Each layout is tried
// from above and from within: /a matches when /a/bis/user/save is a directory, and
// /a/bis/user/save matches by its own ending. A path that does not exist has no platform, even
// when its ending fits.
std::optional<std::string_view> platform_of(const fs::path& path) {
    if (!path_exists(path)) return std::nullopt;
    if (directory_exists(path / "bis" / "user" / "save")) return kPlatformRyujinx;
    if (ends_with_components(path, {"bis", "user", "save"})) return kPlatformRyujinx;
    if (directory_exists(path / "mlc01" / "usr" / "save")) return kPlatformCemu;
    if (ends_with_components(path, {"mlc01", "usr", "save"})) return kPlatformCemu;
    return std::nullopt;
}

}  // namespace

Reply default_save_root(AppState& /*state*/, const Args& args) {
    auto platform = args.get<std::string>("platform");
    if (!platform) return reject_text(platform.error());
    // Cemu and unknown names alike get null here, not an error.
    if (*platform != kPlatformRyujinx) return answer(std::string(kNullAnswer));
    return answer(ryujinx_root_answer());
}

Reply default_ryujinx_root(AppState& /*state*/, const Args& /*args*/) {
    return answer(ryujinx_root_answer());
}

Reply detect_platform(AppState& /*state*/, const Args& args) {
    auto path = args.get<std::string>("path");
    if (!path) return reject_text(path.error());
    return answer(optional_text(platform_of(fs::path(*path))));
}

Reply list_titles(AppState& /*state*/, const Args& args) {
    auto path = args.get<std::string>("path");
    if (!path) return reject_text(path.error());
    auto platform = args.get<std::string>("platform");
    if (!platform) return reject_text(platform.error());
    if (*platform == kPlatformCemu) return answer(to_json(scan_cemu_saves(*path)));
    if (*platform == kPlatformRyujinx) return answer(to_json(scan_ryujinx_saves(*path)));
    return answer(fail(AppError::bad_input("unknown platform for scan: " + *platform)));
}

}  // namespace vorn::commands
