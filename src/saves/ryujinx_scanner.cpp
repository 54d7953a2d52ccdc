/*
 * Lists the saves below a Ryujinx folder with their title ids, sizes and, where possible, names.
 * The given path is resolved to a save folder and, if it can be worked out, the emulator folder.
 * Each save directory's id is read from its extra data file, and that id then locates the name
 * under the emulator folder. A save without an id is left out, while one without a name or a
 * countable size is still listed.
 */
#include "saves/ryujinx_scanner.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "json/json_value.hpp"
#include "platform/utf8.hpp"
#include "saves/disk_lookups.hpp"
#include "saves/lexical_paths.hpp"

namespace fs = std::filesystem;

namespace vorn {
namespace {

constexpr std::size_t kTitleIdDigits = 16;

std::string hex16(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(kTitleIdDigits, '0');
    // Digits are filled from the right and the rest stay zero, so 0x1A becomes 000000000000001a,
    // always 16 long.
    for (std::size_t i = kTitleIdDigits; i-- > 0; value >>= 4)
        out[i] = kDigits[value & 0xF];
    return out;
}

// Folder 0 is preferred to folder 1; with neither, the whole save directory is the subtree.
fs::path title_subtree(const fs::path& save_dir) {
    for (const char* slot : {"0", "1"}) {
        fs::path candidate = save_dir / slot;
        if (directory_exists(candidate)) return candidate;
    }
    return save_dir;
}

}  // namespace

std::vector<RyujinxTitle> scan_ryujinx_saves(const fs::path& path) {
    if (!path_exists(path)) return {};
    const RyujinxRoots roots = resolve_ryujinx_roots(path);

    const auto save_dirs = hex_named_directories(roots.save_root, kTitleIdDigits);
    if (!save_dirs) return {};
    std::vector<RyujinxTitle> titles;
    for (const std::string& name : *save_dirs) {
        const fs::path save_dir = roots.save_root / name;
        std::optional<std::string> id = ryujinx_title_id(save_dir);
        if (!id) continue;
        RyujinxTitle title;
        title.subtree_path = title_subtree(save_dir);
        title.total_bytes = subtree_total_bytes(title.subtree_path);
        // The name lookup needs the id, so it must come before the id is moved into the title.
        if (roots.emulator_root) title.human_name = ryujinx_human_name(*roots.emulator_root, *id);
        title.title_id = std::move(*id);
        titles.push_back(std::move(title));
    }
    // Several save directories can carry the same id; the stable sort keeps those in listing
    // order.
    std::ranges::stable_sort(titles, {}, &RyujinxTitle::title_id);
    return titles;
}

// The layouts are tried in order, and the first match wins. With the emulator at /r, the paths /r,
// /r/bis/user/save, /r/bis and /r/bis/user all lead to the save folder /r/bis/user/save and the
// emulator folder /r.
RyujinxRoots resolve_ryujinx_roots(const fs::path& path) {
    if (fs::path save = path / "bis" / "user" / "save"; directory_exists(save)) {
        return {save, path};
    }
    if (ends_with_components(path, {"bis", "user", "save"})) {
        if (auto above = path_ancestor(path, 3)) return {path, *above};
    }
    if (fs::path save = path / "user" / "save"; directory_exists(save)) {
        if (auto parent = path_ancestor(path, 1)) return {save, *parent};
    }
    if (fs::path save = path / "save"; directory_exists(save)) {
        auto parent = path_ancestor(path, 1);
        auto above = path_ancestor(path, 2);
        // A folder named save is common, so the parent must be called bis before the emulator
        // folder is derived from it.
        if (parent && above && ends_with_components(*parent, {"bis"})) return {save, *above};
    }
    // The path is taken as the save folder itself. Without an emulator folder the titles get no
    // names.
    return {path, std::nullopt};
}

std::optional<std::string> ryujinx_title_id(const fs::path& save_dir) {
    for (const char* name : {"ExtraData0", "ExtraData1"}) {
        std::optional<std::string> bytes = read_file_bytes(save_dir / name, 8);
        if (!bytes || bytes->size() < 8) continue;
        std::uint64_t value = 0;
        for (std::size_t i = 8; i-- > 0;) {
            // The id is stored with its lowest byte first, so the bytes are taken from the last to
            // the first: 01 02 followed by six zeros gives 0000000000000201.
            value = (value << 8) | static_cast<unsigned char>((*bytes)[i]);
        }
        // A zero id counts as missing, as a short or unreadable file does, and the second file
        // gets its turn.
        if (value != 0) return hex16(value);
    }
    return std::nullopt;
}

std::optional<std::string> ryujinx_human_name(const fs::path& emulator_root,
                                              const std::string& title_id) {
    std::optional<std::string> text = read_whole_file(
        emulator_root / "games" / title_id / "gui" / "metadata.json", kMaxMetadataBytes);
    // Any failure from here on means no name, and the scan goes on to list the title without one.
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    auto value = json::parse(*text, json::RepeatedKeys::KeepLast);
    if (!value || !value->is_object()) return std::nullopt;
    const json::Value* name = value->find("title");
    if (name == nullptr || name->type != json::Type::String || name->text.empty()) {
        return std::nullopt;
    }
    return name->text;
}

std::uint64_t subtree_total_bytes(const fs::path& dir) {
    if (!path_exists(dir)) return 0;
    // A tree that could not be read in full counts as 0 instead of a partial sum, so 0 does not
    // prove that the folder is empty.
    return regular_file_bytes_below(dir).value_or(0);
}

}  // namespace vorn
