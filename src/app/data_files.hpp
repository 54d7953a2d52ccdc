#pragma once

#include <string_view>

namespace vorn {

// The files the program keeps in its data directory.
inline constexpr std::string_view kStoreFileName = "vorn.db";
inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kSettingsFileName = "settings.json";

}  // namespace vorn
