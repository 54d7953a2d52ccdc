/*
 * Defines the records for matching a title to a game, creating a game, and listing or creating its
 * slots. The request types are plain members plus a to_json, and have no schema because they are
 * only written. The answer types are filled by from_json and each has a schema below, as do the
 * records nested in them. SlotRef works in both directions: it is read from the server's text or
 * from the page's value, and can be written again.
 */
#pragma once

// The records exchanged with the server to find a title's game and the game's save slots.
// Answers to the page are these records written again, never the server's text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_record.hpp"
#include "json/json_writer.hpp"

namespace vorn {

struct MatchGameRequest {
    std::string filename;
    std::string platform;

    std::string to_json() const;
};

// Comes before MatchGameResponse because the optional there needs the complete type.
struct MatchGameHit {
    std::int64_t id = 0;
    std::string slug;
    std::string title;
    std::string platform_label;
    std::optional<std::string> cover_url;

    void write(json::Writer& w) const;
    // Compares every member, so two hits with the same id but a different cover_url are unequal.
    friend bool operator==(const MatchGameHit&, const MatchGameHit&) = default;
};

struct MatchGameResponse {
    std::string source;
    // None is a valid state, so test it before use; source is a plain member and is there in both
    // cases.
    std::optional<MatchGameHit> game;

    static std::expected<MatchGameResponse, std::string> from_json(std::string_view body);
    std::string to_ipc_json() const;
};

// Same keys as a match hit; read only.
struct CreatedGame {
    std::int64_t id = 0;
    std::string slug;
    std::string title;
    std::string platform_label;
    std::optional<std::string> cover_url;

    static std::expected<CreatedGame, std::string> from_json(std::string_view body);
};

struct CreateGameRequest {
    std::string platform;
    std::string title;
    std::optional<bool> try_igdb_cover;  // left out of the body when none

    std::string to_json() const;
};

// Has no reader or writer of its own: it is filled as the game part of SlotsForGameResponse.
struct GameSummaryRef {
    std::int64_t id = 0;
    std::string title;
    std::string platform_label;
};

struct SlotRef {
    std::int64_t id = 0;
    std::string name;
    // The three head members are optional one by one and nothing here ties them together, so code
    // that uses one has to test that one.
    std::optional<std::int64_t> head_version_id;
    std::optional<std::string> head_content_sha256;
    std::optional<std::string> head_source_filename;

    static std::expected<SlotRef, std::string> from_json(std::string_view body);
    // The `slot` argument of the page, already parsed.
    static std::expected<SlotRef, std::string> from_ipc_value(const json::Value& value);
    std::string to_json() const;
    // Adds one object to the caller's writer and leaves the writer open for more; to_json wraps
    // this for a slot on its own.
    void write(json::Writer& w) const;
    // Covers the head members as well as the id, so the same slot read before and after its
    // head_version_id changed compares unequal.
    friend bool operator==(const SlotRef&, const SlotRef&) = default;
};

struct SlotsForGameResponse {
    GameSummaryRef game;
    std::vector<SlotRef> slots;

    // The game and its slots arrive together in one object. The result owns its strings and does
    // not depend on body after the call.
    static std::expected<SlotsForGameResponse, std::string> from_json(std::string_view body);
};

struct CreateSlotRequest {
    std::string name;

    std::string to_json() const;
};

}  // namespace vorn

// These keys are repeated in MatchGameHit::write, so a change to one list has to be made in the
// other.
template <>
struct vorn::json::RecordSchema<vorn::MatchGameHit> {
    static constexpr std::string_view name = "struct MatchGameHit";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields =
        std::make_tuple(field("id", &MatchGameHit::id), field("slug", &MatchGameHit::slug),
                        field("title", &MatchGameHit::title),
                        field("platform_label", &MatchGameHit::platform_label),
                        field("cover_url", &MatchGameHit::cover_url));
};

template <>
struct vorn::json::RecordSchema<vorn::MatchGameResponse> {
    static constexpr std::string_view name = "struct MatchGameResponse";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    // game is a record inside an optional, so this schema relies on the one for MatchGameHit
    // above.
    static constexpr auto fields = std::make_tuple(field("source", &MatchGameResponse::source),
                                                   field("game", &MatchGameResponse::game));
};

// A separate type needs its own schema even with the same keys; a key changed for MatchGameHit
// does not change here by itself.
template <>
struct vorn::json::RecordSchema<vorn::CreatedGame> {
    static constexpr std::string_view name = "struct CreatedGame";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields = std::make_tuple(
        field("id", &CreatedGame::id), field("slug", &CreatedGame::slug),
        field("title", &CreatedGame::title), field("platform_label", &CreatedGame::platform_label),
        field("cover_url", &CreatedGame::cover_url));
};

template <>
struct vorn::json::RecordSchema<vorn::GameSummaryRef> {
    static constexpr std::string_view name = "struct GameSummaryRef";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields =
        std::make_tuple(field("id", &GameSummaryRef::id), field("title", &GameSummaryRef::title),
                        field("platform_label", &GameSummaryRef::platform_label));
};

// Serves a slot read from text, the page's argument and the elements of
// SlotsForGameResponse::slots, so a changed key affects all three, and SlotRef::write has to
// follow it.
template <>
struct vorn::json::RecordSchema<vorn::SlotRef> {
    static constexpr std::string_view name = "struct SlotRef";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields =
        std::make_tuple(field("id", &SlotRef::id), field("name", &SlotRef::name),
                        field("head_version_id", &SlotRef::head_version_id),
                        field("head_content_sha256", &SlotRef::head_content_sha256),
                        field("head_source_filename", &SlotRef::head_source_filename));
};

// Builds on the schemas of GameSummaryRef and SlotRef. There is no writer to keep in step, since
// this record is only read.
template <>
struct vorn::json::RecordSchema<vorn::SlotsForGameResponse> {
    static constexpr std::string_view name = "struct SlotsForGameResponse";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields = std::make_tuple(field("game", &SlotsForGameResponse::game),
                                                   field("slots", &SlotsForGameResponse::slots));
};
