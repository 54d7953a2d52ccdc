#pragma once

// Lists the titles of a Cemu folder: the emulator directory, mlc01, mlc01/usr or the save
// directory itself. A title is listed only when its meta/meta.xml names it. Reads the disk
// only and never fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saves/ryujinx_title.hpp"

namespace vorn {

struct CemuMeta {
    std::string title_id;  // lower-cased
    std::string name;      // never empty

    friend bool operator==(const CemuMeta&, const CemuMeta&) = default;
};

// Titles sorted by `compare_titles`, stable.
std::vector<RyujinxTitle> scan_cemu_saves(const std::filesystem::path& path);

// True when the directory lists a directory named with 8 hex digits (not a link to one).
bool has_hex8_subdir(const std::filesystem::path& dir);

// The title id and the short name (else the long name) of a meta.xml whose structure is well
// formed. Only elements without child elements count; their text is collapsed to single
// spaces. A text piece that is not UTF-8 or holds a reference that cannot be resolved is
// dropped; no declared entity is expanded and nothing is fetched.
std::optional<CemuMeta> parse_cemu_meta_xml(std::string_view bytes);

}  // namespace vorn
