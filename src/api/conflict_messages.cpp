/*
 * Converts conflict records to and from JSON. Reading hands the work to json::read_text for server
 * text and json::read_value for a value that is already parsed, while writing is spelled out key
 * by key. The nested records add one object to a writer their caller passes in; to_json and
 * to_ipc_json create that writer, let the nested records fill it and return the finished text. A
 * key added to a writer here belongs in the record's schema in the header as well.
 */
#include "api/conflict_messages.hpp"

namespace vorn {
namespace {

// Supplies the value for a key the caller has just written: the record's object, or null when
// there is none, so that the key never stands without a value.
template <class Record>
void write_optional(json::Writer& w, const std::optional<Record>& record) {
    if (record) {
        record->write(w);
    } else {
        w.null();
    }
}

}  // namespace

void ConflictDeviceRef::write(json::Writer& w) const {
    w.begin_object();
    w.key("label").string(label);
    w.key("platform").optional_string(platform);
    w.end_object();
}

void ConflictSnapshot::write(json::Writer& w) const {
    w.begin_object();
    w.key("id").integer(id);
    w.key("created_at").string(created_at);
    w.key("size_bytes").integer(size_bytes);
    w.key("content_sha256_prefix").string(content_sha256_prefix);
    w.key("device");
    write_optional(w, device);
    w.end_object();
}

void ConflictSlotRef::write(json::Writer& w) const {
    w.begin_object();
    w.key("id").integer(id);
    w.key("name").string(name);
    w.key("game_title").string(game_title);
    w.key("game_platform").string(game_platform);
    w.key("cover_url").optional_string(cover_url);
    w.end_object();
}

void PendingConflict::write(json::Writer& w) const {
    w.begin_object();
    w.key("slot");
    slot.write(w);
    w.key("branch_name").string(branch_name);
    w.key("version_count").integer(version_count);
    w.key("tip");
    tip.write(w);
    w.key("head");
    write_optional(w, head);
    w.end_object();
}

std::expected<PendingConflictsResponse, std::string> PendingConflictsResponse::from_json(
    std::string_view body) {
    return json::read_text<PendingConflictsResponse>(body);
}

std::string PendingConflictsResponse::to_ipc_json() const {
    json::Writer w;
    w.begin_object();
    w.key("total").integer(total);
    w.key("conflicts").begin_array();
    // With no conflicts the loop adds nothing and the key holds an empty array. A total of 5 still
    // goes out as 5 when only 2 objects follow.
    for (const PendingConflict& conflict : conflicts)
        conflict.write(w);
    w.end_array();
    w.end_object();
    // The writer is given up here, so nothing may be written to w after this.
    return std::move(w).take();
}

std::expected<ResolveConflictRequest, std::string> ResolveConflictRequest::from_ipc_value(
    const json::Value& value) {
    return json::read_value<ResolveConflictRequest>(value);
}

std::string ResolveConflictRequest::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("winner_version_id").integer(winner_version_id);
    w.key("losing_branch_name").string(losing_branch_name);
    w.key("rename_losing_branch_to").string(rename_losing_branch_to);
    w.end_object();
    return std::move(w).take();
}

std::expected<ResolveConflictResponse, std::string> ResolveConflictResponse::from_json(
    std::string_view body) {
    return json::read_text<ResolveConflictResponse>(body);
}

std::string ResolveConflictResponse::to_ipc_json() const {
    json::Writer w;
    w.begin_object();
    w.key("slot_id").integer(slot_id);
    w.key("head_version_id").integer(head_version_id);
    w.end_object();
    return std::move(w).take();
}

}  // namespace vorn
