#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/save_pack.hpp"
#include "error/app_error.hpp"
#include "platform/large_buffer.hpp"

namespace vorn::testing {

using Bytes = UnzeroedByteBuffer;

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The bytes alone of the archive that packing `root` gives.
inline Result<Bytes> archive_bytes(const std::filesystem::path& root,
                                   PackRoute route = PackRoute::Parallel) {
    auto packed = pack_hashed_folder_archive(root, route);
    if (!packed) return fail(packed.error());
    return std::move(packed->bytes);
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::string content(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(content.data(), static_cast<std::streamsize>(content.size()));
    return content;
}

// Items below a root by their relative paths: directories as "name/" with no content, files
// with theirs, links as "name@" with their target.
using Tree = std::map<std::string, std::string>;

// Every item below `root`, as a Tree.
inline Tree tree_of(const std::filesystem::path& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            tree[relative + "@"] = std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = read_file(entry.path());
        }
    }
    return tree;
}

// Makes the directories and files of `tree` below `root` (links are not made).
inline void write_tree(const std::filesystem::path& root, const Tree& tree) {
    std::filesystem::create_directories(root);
    for (const auto& [name, content] : tree) {
        if (name.ends_with('/')) {
            std::filesystem::create_directories(root / name);
        } else {
            write_file(root / name, content);
        }
    }
}

// The same without what lies under the program's temporary names, which are never part of a
// save.
inline Tree tree_without_temporary_names(const std::filesystem::path& root) {
    auto tree = tree_of(root);
    std::erase_if(tree,
                  [](const auto& item) { return item.first.find(".vorn-") != std::string::npos; });
    return tree;
}

// One header written field by field, independent of the packer, for member forms that
// packing never makes (odd paths, other types, bad checksums).
inline Bytes raw_member(std::string_view name, char type, std::string_view data = {},
                        std::string_view prefix = {}, std::string_view mode = "0000644") {
    std::array<std::uint8_t, 512> header{};
    const auto put = [&](std::size_t offset, std::string_view text) {
        const std::size_t fitting = std::min(text.size(), header.size() - offset);
        if (fitting > 0) std::memcpy(header.data() + offset, text.data(), fitting);
    };
    put(0, name);
    put(100, mode);
    put(108, "0000000");
    put(116, "0000000");
    char size[12];
    std::snprintf(size, sizeof size, "%011zo", data.size());
    put(124, size);
    put(136, "00000000000");
    header[156] = static_cast<std::uint8_t>(type);
    put(257, std::string_view("ustar\0", 6));
    put(263, "00");
    put(345, prefix);
    unsigned sum = 8 * ' ';
    for (std::size_t i = 0; i < 512; ++i) {
        if (i < 148 || i >= 156) sum += header[i];
    }
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%07o", sum);
    put(148, checksum);
    std::string member(header.begin(), header.end());
    member.append(data);
    member.resize((member.size() + 511) / 512 * 512, '\0');
    return bytes_of(member);
}

inline Bytes archive_of(std::initializer_list<Bytes> members) {
    Bytes archive;
    for (const Bytes& member : members)
        archive.insert(archive.end(), member.begin(), member.end());
    archive.resize(archive.size() + 1024, 0);
    return archive;
}

}  // namespace vorn::testing
