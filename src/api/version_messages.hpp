/*
 * Describes the messages that take a save version to the server and back. PrepareCommitRequest
 * announces the content by hash and size, and its answer says whether the archive must be
 * uploaded; CommitRequest then names the same content together with its place in the history.
 * VersionBlobResponse tells where a stored version can be downloaded. Requests write their keys in
 * to_json, while answers are read through the RecordSchema specializations at the end, so a new
 * request member needs a line there and a new answer member an entry in its schema.
 */
#pragma once

// The records of announcing, committing and fetching save versions. None reaches the page.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_record.hpp"

namespace vorn {

// Optionals are left out of the body when none, never written as null.
struct PrepareCommitRequest {
    std::optional<std::int64_t> parent_version_id;
    std::string content_sha256;
    std::int64_t size_bytes = 0;

    std::string to_json() const;
};

struct PrepareCommitResponse {
    std::string status;  // exactly "upload" asks for the archive before the commit
    // Nothing in the record ties this and the next three to the status: "upload" does not prove
    // that upload_url is set, so check each one before use.
    std::optional<std::int64_t> blob_id;
    std::optional<std::string> object_key;
    std::optional<std::string> upload_url;
    std::optional<std::string> upload_expires_at;

    static std::expected<PrepareCommitResponse, std::string> from_json(std::string_view body);
};

// Optionals are left out of the body when none, never written as null.
struct CommitRequest {
    std::optional<std::int64_t> parent_version_id;
    std::string content_sha256;
    std::int64_t size_bytes = 0;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> branch_name;
    std::optional<std::int64_t> last_known_head_version_id;
    std::optional<std::string> source_filename;

    std::string to_json() const;
};

struct CommitResponse {
    std::int64_t id = 0;
    std::int64_t slot_id = 0;
    std::optional<std::int64_t> parent_version_id;
    std::int64_t blob_id = 0;
    std::optional<std::string> branch_name;
    std::string created_at;
    bool conflict = false;  // false when missing; null is a fault
    // Held apart from conflict, so a true conflict does not by itself promise a value here.
    std::optional<std::int64_t> server_head_version_id;

    static std::expected<CommitResponse, std::string> from_json(std::string_view body);
};

struct VersionBlobResponse {
    std::int64_t version_id = 0;
    std::string content_sha256;
    // Signed, so rule out a negative number before turning it into an unsigned length: -1 would
    // become 18446744073709551615 as a 64-bit one.
    std::int64_t size_bytes = 0;
    std::string download_url;
    std::string expires_at;

    static std::expected<VersionBlobResponse, std::string> from_json(std::string_view body);
};

}  // namespace vorn

// Like the two below, this must be declared before the first use that would instantiate the schema
// for its type, which is why it stands in the header.
template <>
struct vorn::json::RecordSchema<vorn::PrepareCommitResponse> {
    static constexpr std::string_view name = "struct PrepareCommitResponse";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    static constexpr auto fields =
        std::make_tuple(field("status", &PrepareCommitResponse::status),
                        field("blob_id", &PrepareCommitResponse::blob_id),
                        field("object_key", &PrepareCommitResponse::object_key),
                        field("upload_url", &PrepareCommitResponse::upload_url),
                        field("upload_expires_at", &PrepareCommitResponse::upload_expires_at));
};

template <>
struct vorn::json::RecordSchema<vorn::CommitResponse> {
    static constexpr std::string_view name = "struct CommitResponse";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    // Only conflict goes through defaulted; a member moved from field to defaulted needs an
    // initial value that is right for an answer without its key.
    static constexpr auto fields = std::make_tuple(
        field("id", &CommitResponse::id), field("slot_id", &CommitResponse::slot_id),
        field("parent_version_id", &CommitResponse::parent_version_id),
        field("blob_id", &CommitResponse::blob_id),
        field("branch_name", &CommitResponse::branch_name),
        field("created_at", &CommitResponse::created_at),
        defaulted("conflict", &CommitResponse::conflict),
        field("server_head_version_id", &CommitResponse::server_head_version_id));
};

template <>
struct vorn::json::RecordSchema<vorn::VersionBlobResponse> {
    static constexpr std::string_view name = "struct VersionBlobResponse";
    static constexpr ArrayForm array_form = ArrayForm::Refused;
    static constexpr auto fields =
        std::make_tuple(field("version_id", &VersionBlobResponse::version_id),
                        field("content_sha256", &VersionBlobResponse::content_sha256),
                        field("size_bytes", &VersionBlobResponse::size_bytes),
                        field("download_url", &VersionBlobResponse::download_url),
                        field("expires_at", &VersionBlobResponse::expires_at));
};
