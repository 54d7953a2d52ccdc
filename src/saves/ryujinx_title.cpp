/*
 * Converts title records to JSON text, orders them, and reads paths back from JSON. Both to_json
 * overloads go through write_title, so a single title and an array element have the same shape.
 * compare_titles builds its keys anew on each call and keeps no state.
 */
#include "saves/ryujinx_title.hpp"

#include <cstdlib>

#include "json/json_writer.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

void write_title(json::Writer& w, const RyujinxTitle& title) {
    w.begin_object()
        .key("title_id")
        .string(title.title_id)
        .key("human_name")
        .optional_string(title.human_name)
        .key("subtree_path")
        .string(path_text(title.subtree_path))
        .key("total_bytes")
        .unsigned_integer(title.total_bytes)
        .end_object();
}

// Full lower-casing makes "Zelda" and "zelda" the same key. A title without a name gets the empty
// key, which sorts before every non-empty one.
std::string sort_key(const RyujinxTitle& title) {
    return title.human_name ? unicode::to_lower_full(*title.human_name) : std::string();
}

}  // namespace

std::string to_json(const RyujinxTitle& title) {
    json::Writer w;
    write_title(w, title);
    return std::move(w).take();
}

std::string to_json(std::span<const RyujinxTitle> titles) {
    json::Writer w;
    w.begin_array();
    for (const RyujinxTitle& title : titles)
        write_title(w, title);
    w.end_array();
    return std::move(w).take();
}

std::string path_text(const std::filesystem::path& path) {
    return utf8::lossy(path.native());
}

bool compare_titles(const RyujinxTitle& a, const RyujinxTitle& b) {
    const std::string key_a = sort_key(a);
    const std::string key_b = sort_key(b);
    if (key_a != key_b) return key_a < key_b;
    // Equal keys leave the order to the ids, so titles with the same name still sort predictably.
    return a.title_id < b.title_id;
}

std::optional<std::filesystem::path> default_ryujinx_save_root() {
    const char* appdata = std::getenv("APPDATA");
    if (appdata == nullptr) return std::nullopt;
    // operator/ adds no separator after an empty path or one that already ends in one.
    return std::filesystem::path(appdata) / "Ryujinx" / "bis" / "user" / "save";
}

}  // namespace vorn

namespace vorn::json {

ReadResult read(const Value& v, const Reader& r, std::filesystem::path& out) {
    std::string text;
    // On failure `out` keeps its former value, because it is assigned only after the text has been
    // read.
    if (auto ok = read(v, r, text); !ok) return ok;
    out = std::filesystem::path(std::move(text));
    return {};
}

}  // namespace vorn::json
