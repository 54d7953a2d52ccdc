#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json_record.hpp"

namespace vorn {

// The platform identifiers, compared exactly.
inline constexpr std::string_view kPlatformRyujinx = "ryujinx";
inline constexpr std::string_view kPlatformCemu = "cemu";

// One game title found in a save folder, whichever emulator: the answer of `list_titles` and
// the `title` argument of the sync commands.
struct RyujinxTitle {
    std::string title_id;
    std::optional<std::string> human_name;
    std::filesystem::path subtree_path;
    std::uint64_t total_bytes = 0;

    friend bool operator==(const RyujinxTitle&, const RyujinxTitle&) = default;
};

// {"title_id","human_name" (null when absent),"subtree_path","total_bytes"}, compact.
std::string to_json(const RyujinxTitle& title);
std::string to_json(std::span<const RyujinxTitle> titles);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when a sorts before b: lower-cased names (absent as empty), then ids, bytewise.
bool compare_titles(const RyujinxTitle& a, const RyujinxTitle& b);

// $APPDATA/Ryujinx/bis/user/save, or none when APPDATA is not set. Nothing is checked on disk.
std::optional<std::filesystem::path> default_ryujinx_save_root();

}  // namespace vorn

namespace vorn::json {

// A path is read from its text.
ReadResult read(const Value& v, const Reader& r, std::filesystem::path& out);

template <>
struct RecordSchema<RyujinxTitle> {
    static constexpr std::string_view name = "struct RyujinxTitle";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields = std::make_tuple(
        field("title_id", &RyujinxTitle::title_id), field("human_name", &RyujinxTitle::human_name),
        field("subtree_path", &RyujinxTitle::subtree_path),
        field("total_bytes", &RyujinxTitle::total_bytes));
};

}  // namespace vorn::json
