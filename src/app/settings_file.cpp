#include "app/settings_file.hpp"

#include "app/json_file.hpp"
#include "json/json_record.hpp"
#include "json/json_writer.hpp"
#include "platform/regular_file.hpp"
#include "platform/utf8.hpp"

namespace vorn {

template <>
struct json::RecordSchema<AppSettings> {
    static constexpr std::string_view name = "struct AppSettings";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    static constexpr auto fields = std::make_tuple(field("base_url", &AppSettings::base_url));
};

namespace {

// Far above any real server address.
constexpr std::size_t kSettingsFileLimit = 64 * 1024;

Result<std::string> encode_settings(const AppSettings& settings) {
    if (settings.base_url && !utf8::is_valid(*settings.base_url)) {
        return fail(AppError::internal("settings encode: base_url is not valid UTF-8"));
    }
    std::string out = "{\n  \"base_url\": ";
    out += settings.base_url ? json::quote(*settings.base_url) : "null";
    out += "\n}";
    if (out.size() > kSettingsFileLimit) {
        return fail(AppError::internal("settings encode: larger than " +
                                       std::to_string(kSettingsFileLimit) + " bytes"));
    }
    return out;
}

}  // namespace

Result<AppSettings> load_settings(const std::filesystem::path& path) {
    auto file = RegularFile::open(path);
    if (!file) return fail(file.error());
    if (!*file) return AppSettings{};
    // One byte past the bound shows a file too large to be settings: damaged, not unreadable.
    auto text = (*file)->read_up_to(kSettingsFileLimit + 1);
    if (!text) return fail(text.error());
    if (text->size() > kSettingsFileLimit) return AppSettings{};
    // A damaged settings file only loses the chosen server; it must not stop start-up.
    return json::read_text<AppSettings>(*text).value_or(AppSettings{});
}

Result<void> save_settings(const std::filesystem::path& path, const AppSettings& settings) {
    return replace_json_file(
        path, "settings", [&] { return encode_settings(settings); }, FileAccess::Ordinary);
}

}  // namespace vorn
