#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.hpp"

namespace vorn {

// The content of "settings.json": the server the user chose, if any.
struct AppSettings {
    std::optional<std::string> base_url;
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// A missing or unparsable file gives the defaults; an unreadable one is an Io error.
Result<AppSettings> load_settings(const std::filesystem::path& path);
// Pretty-printed with two-space indentation, replaced atomically (replace_json_file).
Result<void> save_settings(const std::filesystem::path& path, const AppSettings& settings);

}  // namespace vorn
