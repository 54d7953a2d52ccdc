/*
 * Finds saves kept two levels deep, in a title directory inside a group directory, both named with
 * hexadecimal digits. A scan settles on one save root, walks the groups below it and takes each
 * title directory that has a user directory and a metadata file the XML parser accepts. What
 * cannot be read is passed over, so a caller sees a shorter or empty list and no error. The parser
 * works on bytes already in memory.
 */
#include "sync/cemu_scanner.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <system_error>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "sync/ryujinx_scanner.hpp"
#include "sync/save_folder.hpp"

namespace fs = std::filesystem;

namespace vorn {
namespace {

constexpr std::size_t kGroupDigits = 8;

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The path itself is tried first, then the three places below it in order, and the first with a
// matching subdirectory wins. A place that exists without one is passed over, so an empty
// mlc01/usr/save does not hide a filled usr/save.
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
    if (!directory_exists(user)) return std::nullopt;
    std::optional<std::string> bytes = read_file_bytes(meta_xml);
    if (!bytes) return std::nullopt;
    std::optional<CemuMeta> meta = parse_cemu_meta_xml(*bytes);
    if (!meta) return std::nullopt;
    RyujinxTitle title;
    // The id comes from the two directory names, not from the XML: group 00050000 and title
    // 101C9500 give 00050000101c9500.
    title.title_id =
        ascii_lower(group.filename().native()) + ascii_lower(title_dir.filename().native());
    title.human_name = std::move(meta->name);
    title.subtree_path = user;
    title.total_bytes = subtree_total_bytes(user);
    return title;
}

// Silences the reader: its failures only mean "not a title".
void ignore_xml_error(void* /*context*/, xmlErrorPtr /*error*/) {}

std::string_view text_of(const xmlChar* text) {
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

}  // namespace

std::vector<RyujinxTitle> scan_cemu_saves(const fs::path& path) {
    if (!path_exists(path)) return {};
    std::optional<fs::path> save_root = cemu_save_root(path);
    if (!save_root) return {};

    std::vector<RyujinxTitle> titles;
    std::error_code ec;
    fs::directory_iterator groups(*save_root, ec);
    if (ec) return {};
    for (; groups != fs::directory_iterator(); groups.increment(ec)) {
        if (ec) break;
        if (!is_hex_named_directory(*groups, kGroupDigits)) continue;
        std::error_code group_ec;
        fs::directory_iterator entries(groups->path(), group_ec);
        // An unreadable group costs only its own titles; the walk goes on with the next one.
        if (group_ec) continue;
        for (; entries != fs::directory_iterator(); entries.increment(group_ec)) {
            if (group_ec) break;
            if (!is_hex_named_directory(*entries, kGroupDigits)) continue;
            if (auto title = read_title(groups->path(), entries->path())) {
                titles.push_back(std::move(*title));
            }
        }
    }
    std::ranges::stable_sort(titles, compare_titles);
    return titles;
}

// One match directly below is enough, and a directory that cannot be listed counts as having none.
bool has_hex8_subdir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (is_hex_named_directory(*it, kGroupDigits)) return true;
    }
    return false;
}

// Text gathers in a piece, finished pieces go to the buffer, and the end tag of the current
// element turns the buffer into a field. Elements count at any depth, and a later non-empty value
// replaces an earlier one.
std::optional<CemuMeta> parse_cemu_meta_xml(std::string_view bytes) {
    // The reader takes the length as an int, so a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    // libxml2 sets up its globals on first use, which is not safe from two threads at once.
    static const bool initialised = (xmlInitParser(), true);
    (void)initialised;

    // No network, no external DTD, no substitution of declared entities: a reference to one
    // stays an unexpanded node, which is dropped below.
    std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> reader(
        xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeTextReader);
    if (!reader) return std::nullopt;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), &ignore_xml_error, nullptr);

    // The element opened last, with no stack behind it: in <a>x<b>y</b>z</a> opening b discards x,
    // and z belongs to nothing because b's end tag cleared this.
    std::optional<std::string> current;
    std::string buffer;
    // The reader splits text at a reference it leaves unresolved; the text around it and the
    // reference are one piece, which is dropped whole.
    std::string piece;
    bool piece_dropped = false;
    // For A&x;B with x declared in the document, the reference marks the piece as dropped, so
    // neither A nor B reaches the buffer.
    auto end_piece = [&] {
        if (current && !piece_dropped) buffer.append(piece);
        piece.clear();
        piece_dropped = false;
    };
    std::optional<std::string> title_id;
    std::optional<std::string> long_name;
    std::optional<std::string> short_name;

    int status = 0;
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        const int type = xmlTextReaderNodeType(reader.get());
        if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_WHITESPACE ||
            type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
            std::string_view text = text_of(xmlTextReaderConstValue(reader.get()));
            if (utf8::is_valid(text))
                piece.append(text);
            else
                piece_dropped = true;
            continue;
        }
        if (type == XML_READER_TYPE_ENTITY_REFERENCE) {
            piece_dropped = true;
            continue;
        }
        // Runs before the switch, while current still names the element that the gathered text
        // belongs to.
        end_piece();
        switch (type) {
            case XML_READER_TYPE_ELEMENT:
                // The reader reports no end tag for an element like <a/>, so making it current
                // would lose the element around it.
                if (xmlTextReaderIsEmptyElement(reader.get()) == 1) break;
                current = std::string(text_of(xmlTextReaderConstName(reader.get())));
                buffer.clear();
                break;
            case XML_READER_TYPE_CDATA:
                if (current) {
                    std::string_view cdata = text_of(xmlTextReaderConstValue(reader.get()));
                    if (utf8::is_valid(cdata)) buffer.append(cdata);
                }
                break;
            case XML_READER_TYPE_END_ELEMENT: {
                if (!current || *current != text_of(xmlTextReaderConstName(reader.get()))) break;
                std::string value = unicode::collapse_white_space(buffer);
                // A blank element counts as absent and leaves a value found earlier in place.
                if (!value.empty()) {
                    if (*current == "title_id") {
                        title_id = unicode::to_lower_full(value);
                    } else if (*current == "longname_en") {
                        long_name = std::move(value);
                    } else if (*current == "shortname_en") {
                        short_name = std::move(value);
                    }
                }
                current.reset();
                buffer.clear();
                break;
            }
            default:
                break;
        }
    }
    // The status is 0 only when the whole document was read; a parse error makes it negative and
    // discards even fields already found.
    if (status != 0 || !title_id) return std::nullopt;
    if (short_name) return CemuMeta{std::move(*title_id), std::move(*short_name)};
    if (long_name) return CemuMeta{std::move(*title_id), std::move(*long_name)};
    return std::nullopt;
}

}  // namespace vorn
