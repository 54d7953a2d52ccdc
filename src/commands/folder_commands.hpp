#pragma once

#include <chrono>
#include <cstdint>

#include "commands/command.hpp"

namespace vorn::commands {

Reply add_folder(AppState& state, const Args& args);
Reply list_folders(AppState& state, const Args& args);
Reply delete_folder(AppState& state, const Args& args);

// Whole milliseconds since the Unix epoch; 0 for a time before 1970.
std::int64_t epoch_ms_at(std::chrono::system_clock::time_point time);

}  // namespace vorn::commands
