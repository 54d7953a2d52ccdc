/*
 * Defines the records for listing pending conflicts and settling one, each with a schema that
 * pairs JSON keys with members. A list arrives as text, becomes a PendingConflictsResponse and
 * leaves through to_ipc_json, which works down through the write methods of the nested records.
 * For a resolution the page's value becomes a ResolveConflictRequest, to_json gives the body to
 * send, and the answer is read and written again as a ResolveConflictResponse. The keys stand both
 * in the schemas and in the writers, and the two have to be kept the same by hand.
 */
#pragma once

// The pending conflicts the server holds and their resolution. The back end interprets none
// of the fields: it reads them and writes the same records again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_record.hpp"
#include "json/json_writer.hpp"

namespace vorn {

// Has to come before ConflictSnapshot, since std::optional needs a complete type for the member
// that holds it; PendingConflict needs the records above it for the same reason.
struct ConflictDeviceRef {
    std::string label;
    std::optional<std::string> platform;

    void write(json::Writer& w) const;
};

struct ConflictSnapshot {
    // Without the zero a default-made record would hold an indeterminate number; the other numeric
    // members are initialised for the same reason.
    std::int64_t id = 0;
    std::string created_at;
    // 64 bits wide, since a size of 3,000,000,000 bytes already passes the 2,147,483,647 that a
    // signed 32-bit number holds.
    std::int64_t size_bytes = 0;
    std::string content_sha256_prefix;
    std::optional<ConflictDeviceRef> device;

    // Adds a complete object but no key, so the caller writes the key first; this lets one method
    // serve both tip and head.
    void write(json::Writer& w) const;
};

struct ConflictSlotRef {
    std::int64_t id = 0;
    std::string name;
    std::string game_title;
    std::string game_platform;
    std::optional<std::string> cover_url;

    void write(json::Writer& w) const;
};

struct PendingConflict {
    ConflictSlotRef slot;
    std::string branch_name;
    std::int32_t version_count = 0;
    ConflictSnapshot tip;
    // Of the two snapshots only this one may be absent; it then goes out as null under a key that
    // is still written.
    std::optional<ConflictSnapshot> head;

    void write(json::Writer& w) const;
};

struct PendingConflictsResponse {
    std::int32_t total = 0;  // the server's count, never compared with the list
    std::vector<PendingConflict> conflicts;

    // The record owns its strings, so body need not outlive the call. On failure the result holds
    // an error text instead of a record.
    static std::expected<PendingConflictsResponse, std::string> from_json(std::string_view body);
    std::string to_ipc_json() const;
};

// Unlike the two responses, this record starts at the page, so it is read from a parsed value and
// not from text.
struct ResolveConflictRequest {
    std::int64_t winner_version_id = 0;
    std::string losing_branch_name;
    std::string rename_losing_branch_to;

    // The `body` argument of the page, already parsed.
    static std::expected<ResolveConflictRequest, std::string> from_ipc_value(
        const json::Value& value);
    std::string to_json() const;
};

struct ResolveConflictResponse {
    std::int64_t slot_id = 0;
    std::int64_t head_version_id = 0;

    static std::expected<ResolveConflictResponse, std::string> from_json(std::string_view body);
    std::string to_ipc_json() const;
};

}  // namespace vorn

// The schemas follow the records because a member pointer needs its member declared, and they sit
// in the header so that code reading a record sees the specialisation before the template is used.
// Names inside are looked up in vorn::json and then in vorn, which is why field and
// ConflictDeviceRef need no qualifier.
template <>
struct vorn::json::RecordSchema<vorn::ConflictDeviceRef> {
    static constexpr std::string_view name = "struct ConflictDeviceRef";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields = std::make_tuple(field("label", &ConflictDeviceRef::label),
                                                   field("platform", &ConflictDeviceRef::platform));
};

template <>
struct vorn::json::RecordSchema<vorn::ConflictSnapshot> {
    static constexpr std::string_view name = "struct ConflictSnapshot";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    // Renaming a member leaves the JSON as it is, while changing the quoted text changes the
    // format. Keys and order match ConflictSnapshot::write.
    static constexpr auto fields = std::make_tuple(
        field("id", &ConflictSnapshot::id), field("created_at", &ConflictSnapshot::created_at),
        field("size_bytes", &ConflictSnapshot::size_bytes),
        field("content_sha256_prefix", &ConflictSnapshot::content_sha256_prefix),
        field("device", &ConflictSnapshot::device));
};

template <>
struct vorn::json::RecordSchema<vorn::ConflictSlotRef> {
    static constexpr std::string_view name = "struct ConflictSlotRef";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields =
        std::make_tuple(field("id", &ConflictSlotRef::id), field("name", &ConflictSlotRef::name),
                        field("game_title", &ConflictSlotRef::game_title),
                        field("game_platform", &ConflictSlotRef::game_platform),
                        field("cover_url", &ConflictSlotRef::cover_url));
};

template <>
struct vorn::json::RecordSchema<vorn::PendingConflict> {
    static constexpr std::string_view name = "struct PendingConflict";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    // slot, tip and head are records themselves, so this schema builds on those of ConflictSlotRef
    // and ConflictSnapshot above.
    static constexpr auto fields = std::make_tuple(
        field("slot", &PendingConflict::slot), field("branch_name", &PendingConflict::branch_name),
        field("version_count", &PendingConflict::version_count),
        field("tip", &PendingConflict::tip), field("head", &PendingConflict::head));
};

template <>
struct vorn::json::RecordSchema<vorn::PendingConflictsResponse> {
    static constexpr std::string_view name = "struct PendingConflictsResponse";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields =
        std::make_tuple(field("total", &PendingConflictsResponse::total),
                        field("conflicts", &PendingConflictsResponse::conflicts));
};

template <>
struct vorn::json::RecordSchema<vorn::ResolveConflictRequest> {
    static constexpr std::string_view name = "struct ResolveConflictRequest";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    // to_json writes these same three keys, so a key renamed here has to be renamed there too.
    static constexpr auto fields = std::make_tuple(
        field("winner_version_id", &ResolveConflictRequest::winner_version_id),
        field("losing_branch_name", &ResolveConflictRequest::losing_branch_name),
        field("rename_losing_branch_to", &ResolveConflictRequest::rename_losing_branch_to));
};

template <>
struct vorn::json::RecordSchema<vorn::ResolveConflictResponse> {
    static constexpr std::string_view name = "struct ResolveConflictResponse";
    static constexpr ArrayForm array_form = ArrayForm::Allowed;
    static constexpr auto fields =
        std::make_tuple(field("slot_id", &ResolveConflictResponse::slot_id),
                        field("head_version_id", &ResolveConflictResponse::head_version_id));
};
