#include "platform/data_dirs.hpp"

#include <cstdlib>

namespace vorn {
namespace {

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> user_data_home_from(std::string_view xdg_data_home,
                                                         std::string_view home) {
    // A relative value is invalid by the XDG rules and must be ignored, not resolved against
    // whatever the working directory happens to be.
    if (std::filesystem::path xdg(xdg_data_home); xdg.is_absolute()) return xdg;
    if (std::filesystem::path base(home); base.is_absolute()) return base / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_home() {
    return user_data_home_from(env("XDG_DATA_HOME"), env("HOME"));
}

Result<std::filesystem::path> app_data_dir(std::string_view app_identifier) {
    auto home = user_data_home();
    if (!home) return fail(AppError::internal("app_data_dir: unknown path"));
    return *home / app_identifier;
}

}  // namespace vorn
