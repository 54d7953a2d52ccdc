/*
 * Finds the saves below a Cemu folder and reads each title's name from its metadata. The given
 * path is first resolved to a save root, then two levels of folders named by 8 hex digits are
 * walked, group and title, and each title folder is turned into an entry or skipped. The metadata
 * parser consumes reader events in one loop and collects the wanted fields until the input ends.
 * Disk problems shorten the list instead of being reported.
 */
#include "saves/cemu_scanner.hpp"

#include <algorithm>
#include <utility>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "saves/disk_lookups.hpp"
#include "saves/ryujinx_scanner.hpp"
#include "xml/xml_pull_reader.hpp"

namespace fs = std::filesystem;

namespace vorn {
namespace {

constexpr std::size_t kGroupDigits = 8;

// ASCII is enough here, since the folder names passed in were already matched as hex digits.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The path itself is tried first, then the save folder as seen from the emulator directory, from
// mlc01 and from mlc01/usr. A candidate counts only when it holds a group folder, so an empty save
// folder gives none.
std::optional<fs::path> cemu_save_root(const fs::path& path) {
    if (has_hex8_subdir(path)) return path;
    for (const fs::path& candidate :
         {path / "mlc01" / "usr" / "save", path / "usr" / "save", path / "save"}) {
        if (directory_exists(candidate) && has_hex8_subdir(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<RyujinxTitle> read_title(const fs::path& group, const fs::path& title_dir) {
    const fs::path meta_xml = title_dir / "meta" / "meta.xml";
    const fs::path user = title_dir / "user";
    // A title without a user folder has no save to list, so its metadata is not even read.
    if (!directory_exists(user)) return std::nullopt;
    std::optional<std::string> bytes = read_whole_file(meta_xml, kMaxMetadataBytes);
    if (!bytes) return std::nullopt;
    std::optional<CemuMeta> meta = parse_cemu_meta_xml(*bytes);
    if (!meta) return std::nullopt;
    RyujinxTitle title;
    // The id comes from the folder names: group 00050000 and title 101C9400 give 00050000101c9400.
    // The id inside meta.xml must be present for the parse to succeed but is not used here.
    title.title_id =
        ascii_lower(group.filename().native()) + ascii_lower(title_dir.filename().native());
    title.human_name = std::move(meta->name);
    title.subtree_path = user;
    title.total_bytes = subtree_total_bytes(user);
    return title;
}

// The values met so far: a later non-empty value replaces an earlier one.
struct MetaFields {
    std::optional<std::string> title_id;
    std::optional<std::string> long_name;
    std::optional<std::string> short_name;

    // Only the element's own name is compared, so its depth in the document does not matter. Blank
    // text leaves an earlier value in place.
    void take(std::string_view element, std::string_view text) {
        std::string value = unicode::collapse_white_space(text);
        if (value.empty()) return;
        if (element == "title_id") {
            title_id = unicode::to_lower_full(value);
        } else if (element == "longname_en") {
            long_name = std::move(value);
        } else if (element == "shortname_en") {
            short_name = std::move(value);
        }
    }

    // Callable only on an expiring object, because it moves the strings out. Without an id, or
    // with neither name, there is no result.
    std::optional<CemuMeta> result() && {
        if (!title_id) return std::nullopt;
        if (short_name) return CemuMeta{std::move(*title_id), std::move(*short_name)};
        if (long_name) return CemuMeta{std::move(*title_id), std::move(*long_name)};
        return std::nullopt;
    }
};

}  // namespace

std::vector<RyujinxTitle> scan_cemu_saves(const fs::path& path) {
    if (!path_exists(path)) return {};
    std::optional<fs::path> save_root = cemu_save_root(path);
    if (!save_root) return {};

    const auto groups = hex_named_directories(*save_root, kGroupDigits);
    if (!groups) return {};
    std::vector<RyujinxTitle> titles;
    for (const std::string& group_name : *groups) {
        const fs::path group = *save_root / group_name;
        const auto entries = hex_named_directories(group, kGroupDigits);
        // A group that cannot be listed is passed over, and the other groups still count.
        if (!entries) continue;
        for (const std::string& entry : *entries) {
            if (auto title = read_title(group, group / entry)) titles.push_back(std::move(*title));
        }
    }
    std::ranges::stable_sort(titles, compare_titles);
    return titles;
}

bool has_hex8_subdir(const fs::path& dir) {
    const auto groups = hex_named_directories(dir, kGroupDigits);
    // A directory that cannot be listed answers false, as one without such a folder does.
    return groups && !groups->empty();
}

std::optional<CemuMeta> parse_cemu_meta_xml(std::string_view bytes) {
    xml::PullReader reader(bytes);
    // Text is gathered from a start tag to the next end tag, which the reader has matched to
    // it; after any end tag it is not, so an element that held a child contributes nothing.
    bool gathering = false;
    std::string buffer;
    MetaFields fields;
    for (;;) {
        const xml::Event event = reader.next();
        switch (event.kind) {
            case xml::EventKind::start:
                // A child's start discards the parent's text so far, and its end stops gathering:
                // in <a>x<title_id>1</title_id>y</a> the id gets "1" and a gets nothing.
                gathering = true;
                buffer.clear();
                break;
            case xml::EventKind::text:
                if (!gathering || !utf8::is_valid(event.data)) break;
                // References are resolved piece by piece, so a bad piece is dropped and the text
                // around it stays. CDATA below is taken literally, since references have no
                // meaning there.
                if (auto text = xml::resolve_references(event.data)) buffer.append(*text);
                break;
            case xml::EventKind::cdata:
                if (gathering && utf8::is_valid(event.data)) buffer.append(event.data);
                break;
            case xml::EventKind::end:
                if (!gathering) break;
                fields.take(event.data, buffer);
                gathering = false;
                buffer.clear();
                break;
            case xml::EventKind::empty:
            case xml::EventKind::other:
                break;
            case xml::EventKind::end_of_input:
                // Fields are judged only at the end of the input, which lets a later element
                // replace an earlier one.
                return std::move(fields).result();
            case xml::EventKind::error:
                // Broken structure voids the whole file, even when an id and a name were already
                // found.
                return std::nullopt;
        }
    }
}

}  // namespace vorn
