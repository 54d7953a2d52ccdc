/*
 * Builds the JSON bodies of the two requests and reads the three answers through the schemas in
 * the header. Each to_json writes its keys in a fixed order between begin_object and end_object,
 * then moves the text out of the writer. The write_if_present helpers keep absent optionals out of
 * the body.
 */
#include "api/version_messages.hpp"

#include "json/json_writer.hpp"

namespace vorn {
namespace {

void write_if_present(json::Writer& w, std::string_view key,
                      const std::optional<std::int64_t>& value) {
    // Key and value go out together or not at all, since a key without its value would leave the
    // object malformed.
    if (value) w.key(key).integer(*value);
}

void write_if_present(json::Writer& w, std::string_view key,
                      const std::optional<std::string>& value) {
    // An optional that holds an empty string is still written; only one without a value is
    // skipped.
    if (value) w.key(key).string(*value);
}

}  // namespace

std::string PrepareCommitRequest::to_json() const {
    json::Writer w;
    w.begin_object();
    write_if_present(w, "parent_version_id", parent_version_id);
    w.key("content_sha256").string(content_sha256);
    w.key("size_bytes").integer(size_bytes);
    w.end_object();
    return std::move(w).take();
}

std::expected<PrepareCommitResponse, std::string> PrepareCommitResponse::from_json(
    std::string_view body) {
    return json::read_text<PrepareCommitResponse>(body);
}

std::string CommitRequest::to_json() const {
    json::Writer w;
    w.begin_object();
    write_if_present(w, "parent_version_id", parent_version_id);
    w.key("content_sha256").string(content_sha256);
    w.key("size_bytes").integer(size_bytes);
    write_if_present(w, "device_id", device_id);
    write_if_present(w, "branch_name", branch_name);
    write_if_present(w, "last_known_head_version_id", last_known_head_version_id);
    write_if_present(w, "source_filename", source_filename);
    w.end_object();
    return std::move(w).take();
}

std::expected<CommitResponse, std::string> CommitResponse::from_json(std::string_view body) {
    return json::read_text<CommitResponse>(body);
}

std::expected<VersionBlobResponse, std::string> VersionBlobResponse::from_json(
    std::string_view body) {
    return json::read_text<VersionBlobResponse>(body);
}

}  // namespace vorn
