/*
 * Writes the request bodies for matching a game, creating a game and creating a save slot, and
 * reads the answers into records. The match answer and the slot can also be written out again.
 * MatchGameHit and SlotRef write into a writer passed to them, while the methods that return a
 * string make their own writer and give it up in the last step.
 */
#include "api/game_messages.hpp"

namespace vorn {

std::string MatchGameRequest::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("filename").string(filename);
    w.key("platform").string(platform);
    w.end_object();
    return std::move(w).take();
}

void MatchGameHit::write(json::Writer& w) const {
    w.begin_object();
    w.key("id").integer(id);
    w.key("slug").string(slug);
    w.key("title").string(title);
    w.key("platform_label").string(platform_label);
    w.key("cover_url").optional_string(cover_url);
    w.end_object();
}

std::expected<MatchGameResponse, std::string> MatchGameResponse::from_json(std::string_view body) {
    return json::read_text<MatchGameResponse>(body);
}

std::string MatchGameResponse::to_ipc_json() const {
    json::Writer w;
    w.begin_object();
    w.key("source").string(source);
    w.key("game");
    // An answer without a game is still a complete record: the key is written either way, with
    // null as its value.
    if (game) {
        game->write(w);
    } else {
        w.null();
    }
    w.end_object();
    return std::move(w).take();
}

std::expected<CreatedGame, std::string> CreatedGame::from_json(std::string_view body) {
    return json::read_text<CreatedGame>(body);
}

std::string CreateGameRequest::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("platform").string(platform);
    w.key("title").string(title);
    // Tests whether a choice was made, not what it is. None gives only platform and title; a value
    // of false still adds the key, with false behind it.
    if (try_igdb_cover) w.key("try_igdb_cover").boolean(*try_igdb_cover);
    w.end_object();
    return std::move(w).take();
}

std::expected<SlotRef, std::string> SlotRef::from_json(std::string_view body) {
    return json::read_text<SlotRef>(body);
}

std::expected<SlotRef, std::string> SlotRef::from_ipc_value(const json::Value& value) {
    return json::read_value<SlotRef>(value);
}

void SlotRef::write(json::Writer& w) const {
    w.begin_object();
    w.key("id").integer(id);
    w.key("name").string(name);
    w.key("head_version_id").optional_integer(head_version_id);
    w.key("head_content_sha256").optional_string(head_content_sha256);
    w.key("head_source_filename").optional_string(head_source_filename);
    w.end_object();
}

// Goes through write, so a slot has the same keys whether it stands alone or inside a larger
// document.
std::string SlotRef::to_json() const {
    json::Writer w;
    write(w);
    return std::move(w).take();
}

std::expected<SlotsForGameResponse, std::string> SlotsForGameResponse::from_json(
    std::string_view body) {
    return json::read_text<SlotsForGameResponse>(body);
}

std::string CreateSlotRequest::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("name").string(name);
    w.end_object();
    return std::move(w).take();
}

}  // namespace vorn
