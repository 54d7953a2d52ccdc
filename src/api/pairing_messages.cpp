/*
 * Turns a pairing claim into JSON and the server's answer into a SavedSession.
 */
#include "api/pairing_messages.hpp"

#include "json/json_writer.hpp"

namespace vorn {

std::string PairClaimRequest::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("code").string(code);
    w.key("label").string(label);
    w.key("platform").string(platform);
    w.end_object();
    return std::move(w).take();
}

std::expected<PairClaimResponse, std::string> PairClaimResponse::from_json(std::string_view body) {
    return json::read_text<PairClaimResponse>(body);
}

SavedSession PairClaimResponse::to_session() const {
    // Filled by position, so this order must follow SavedSession's members; the answer's label is
    // left out.
    return SavedSession{device_id, token, user.name, user.email};
}

}  // namespace vorn
