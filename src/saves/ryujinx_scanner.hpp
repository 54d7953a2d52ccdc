#pragma once

// Lists the titles of a Ryujinx folder: the emulator directory or any directory on the way
// down to bis/user/save. Reads the disk only and never fails: problems give an empty list,
// a skipped directory, no name or a size of 0.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "saves/ryujinx_title.hpp"

namespace vorn {

struct RyujinxRoots {
    std::filesystem::path save_root;                     // holds one directory per save
    std::optional<std::filesystem::path> emulator_root;  // holds games/<id>/gui/metadata.json

    friend bool operator==(const RyujinxRoots&, const RyujinxRoots&) = default;
};

// Titles sorted by id; titles with equal ids stay in listing order.
std::vector<RyujinxTitle> scan_ryujinx_saves(const std::filesystem::path& path);

RyujinxRoots resolve_ryujinx_roots(const std::filesystem::path& path);

// The id in the first 8 bytes (little-endian, non-zero) of ExtraData0, else of ExtraData1,
// as 16 lower-case hex digits.
std::optional<std::string> ryujinx_title_id(const std::filesystem::path& save_dir);

// The non-empty string member "title" of games/<id>/gui/metadata.json, read strictly (one
// JSON value, no byte-order mark). A repeated "title" reads as a plain JSON object would:
// the last one counts.
std::optional<std::string> ryujinx_human_name(const std::filesystem::path& emulator_root,
                                              const std::string& title_id);

// Sum of the regular files' sizes below `dir`, links neither followed nor counted; 0 when
// any part of the walk fails, never a partial sum.
std::uint64_t subtree_total_bytes(const std::filesystem::path& dir);

}  // namespace vorn
