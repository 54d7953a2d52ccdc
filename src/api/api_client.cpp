/*
 * Turns typed calls into JSON requests to the save-sync server, and moves archive bytes to and
 * from storage URLs. Each endpoint method supplies a verb, a path and, for a POST, its message as
 * JSON; request() in the header passes these to exchange() for the raw body and parses that into
 * the answer type. A client keeps the base URL and token it was built with, so one made by
 * api_client_from_state does not follow later changes of the state. The archive transfers are
 * static and use neither of the two.
 */
#include "api/api_client.hpp"

#include "app/app_state.hpp"
#include "platform/utf8.hpp"

namespace vorn {
namespace {

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// The id goes in as plain decimal digits, so it needs no escaping: 7 between "/api/v1/games/" and
// "/slots" gives "/api/v1/games/7/slots".
std::string id_path(std::string_view before, std::int64_t id, std::string_view after) {
    return std::string(before) + std::to_string(id) + std::string(after);
}

}  // namespace

ApiClient::ApiClient(std::string base_url, std::optional<std::string> token,
                     std::chrono::milliseconds request_timeout)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      token_(std::move(token)),
      http_(http::Settings{request_timeout}) {}

Result<std::string> ApiClient::exchange(http::Method method, std::string_view path,
                                        const std::optional<std::string>& json_body) {
    std::optional<std::string> url = http::append_path(base_url_, path);
    // A base URL that cannot be joined with the path is reported like a failed send, as Network,
    // though nothing was sent.
    if (!url) return fail(AppError::network(std::string(http::kBuilderError)));
    http::Request request;
    request.method = method;
    request.url = std::move(*url);
    request.bearer_token = token_;
    request.headers.push_back({"accept", "application/json"});
    // A body passed along with a GET is dropped without an error, and its content-type with it.
    if (json_body && method != http::Method::Get) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = *json_body;
    }
    request.body_interest = http::BodyInterest::NotOnUnauthorized;
    request.max_body_bytes = kMaxAnswerBytes;

    auto response = http_.send(request);
    if (!response) return fail(AppError::network(response.error()));
    // Tested before anything looks at the body, so a 401 is Unauthorized whatever came with it.
    if (response->status == 401) return fail(AppError::unauthorized());
    if (response->status >= 200 && response->status <= 299) {
        // The status was good but the answer is incomplete. It gets the same "decode: " prefix
        // that request() gives a body it cannot parse.
        if (response->body_failure)
            return fail(AppError::internal("decode: " + *response->body_failure));
        return std::move(response->body);
    }
    // For a refusal the status matters more than its text: a body that broke off leaves the text
    // empty instead of hiding the status behind another error.
    std::string text = response->body_failure ? std::string() : utf8::lossy(response->body);
    return fail(AppError::api(response->status, std::move(text)));
}

Result<PairClaimResponse> ApiClient::claim_pairing(const PairClaimRequest& body) {
    return request<PairClaimResponse>(http::Method::Post, "/api/v1/device-pairings/claim",
                                      body.to_json());
}

Result<MatchGameResponse> ApiClient::match_game(const MatchGameRequest& body) {
    return request<MatchGameResponse>(http::Method::Post, "/api/v1/games/match", body.to_json());
}

Result<CreatedGame> ApiClient::create_game(const CreateGameRequest& body) {
    return request<CreatedGame>(http::Method::Post, "/api/v1/games", body.to_json());
}

Result<SlotsForGameResponse> ApiClient::list_slots(std::int64_t game_id) {
    return request<SlotsForGameResponse>(http::Method::Get,
                                         id_path("/api/v1/games/", game_id, "/slots"));
}

Result<SlotRef> ApiClient::create_slot(std::int64_t game_id, const CreateSlotRequest& body) {
    return request<SlotRef>(http::Method::Post, id_path("/api/v1/games/", game_id, "/slots"),
                            body.to_json());
}

Result<PrepareCommitResponse> ApiClient::prepare_commit(std::int64_t slot_id,
                                                        const PrepareCommitRequest& body) {
    return request<PrepareCommitResponse>(http::Method::Post,
                                          id_path("/api/v1/slots/", slot_id, "/versions/prepare"),
                                          body.to_json());
}

Result<CommitResponse> ApiClient::commit_version(std::int64_t slot_id, const CommitRequest& body) {
    return request<CommitResponse>(
        http::Method::Post, id_path("/api/v1/slots/", slot_id, "/versions/commit"), body.to_json());
}

Result<VersionBlobResponse> ApiClient::version_blob(std::int64_t version_id) {
    return request<VersionBlobResponse>(http::Method::Get,
                                        id_path("/api/v1/versions/", version_id, "/blob"));
}

Result<PendingConflictsResponse> ApiClient::pending_conflicts() {
    return request<PendingConflictsResponse>(http::Method::Get, "/api/v1/conflicts/pending");
}

Result<ResolveConflictResponse> ApiClient::resolve_conflict(std::int64_t slot_id,
                                                            const ResolveConflictRequest& body) {
    return request<ResolveConflictResponse>(
        http::Method::Post, id_path("/api/v1/slots/", slot_id, "/conflicts/resolve"),
        body.to_json());
}

Result<BlobResponse> ApiClient::upload_blob(const std::string& upload_url, std::string_view bytes,
                                            std::chrono::milliseconds stall_after) {
    // A client of its own, because http_ carries the time limit of the JSON calls, which a large
    // archive could outlast. Here only a stall ends the transfer.
    http::Client storage(http::Settings{.timeout = std::nullopt, .stall_after = stall_after});
    http::Request request;
    request.method = http::Method::Put;
    request.url = upload_url;
    request.headers.push_back({"accept", "*/*"});
    request.body = bytes;
    request.body_interest = http::BodyInterest::NotOnSuccess;
    // Unlike max_body_bytes, which makes a longer body a failure, this keeps the beginning of a
    // long error page so that it can still be shown.
    request.read_body_up_to = kMaxRefusalTextBytes;
    auto response = storage.send(request);
    if (!response) return fail(AppError::network(response.error()));
    BlobResponse answer{response->status, {}};
    // A refusal whose text broke off still returns its status, with an empty body, since the
    // caller judges by the status.
    if (answer.succeeded() || response->body_failure) return answer;
    std::string_view text = response->body;
    // Cut at a byte count, the text may end in part of a character that came whole.
    if (text.size() == kMaxRefusalTextBytes) text = utf8::whole_characters(text);
    // A text below the limit was not cut, so a broken character at its end came that way from the
    // storage and is replaced here.
    answer.body = utf8::lossy(text);
    return answer;
}

std::uint64_t ApiClient::max_download(std::int64_t size_bytes) {
    constexpr std::uint64_t kRoom = std::uint64_t{16} << 20;
    // Beyond any archive memory could hold, so the doubling cannot overflow.
    constexpr std::uint64_t kLargest = std::uint64_t{1} << 62;
    // Negative sizes become 0 before the cast; cast first, -1 would turn into a huge number and
    // lift the bound to its maximum.
    const auto size =
        std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(size_bytes, 0)), kLargest);
    // A size of 0 allows 16 MiB, and 10 MiB allows 36 MiB. At the cap this is 2^63 + 2^24, which
    // still fits in 64 bits.
    return 2 * size + kRoom;
}

Result<BlobResponse> ApiClient::download_blob(const std::string& download_url,
                                              std::int64_t size_bytes, http::BodySink* into,
                                              std::chrono::milliseconds stall_after) {
    http::Client storage(http::Settings{.timeout = std::nullopt, .stall_after = stall_after});
    http::Request request;
    request.method = http::Method::Get;
    request.url = download_url;
    request.headers.push_back({"accept", "*/*"});
    request.body_interest = http::BodyInterest::OnlyOnSuccess;
    request.max_body_bytes = max_download(size_bytes);
    request.body_sink = into;
    auto response = storage.send(request);
    if (!response) return fail(AppError::network(response.error()));
    // Bytes that reached `into` before the failure stay there, so after an error the caller must
    // not take the sink's content for a whole archive.
    if (response->body_failure) return fail(AppError::network(*response->body_failure));
    // A status outside 2xx is returned as a value with no body. With a sink the body is empty on
    // success too, so succeeded() is the test, not the body's length.
    return BlobResponse{response->status, std::move(response->body)};
}

ApiClient api_client_from_state(const AppState& state) {
    std::string base_url = state.base_url.get();
    std::optional<std::string> token;
    // Without a session the token stays empty, and the client can still be built and used.
    if (auto session = state.session.get()) token = std::move(session->token);
    return ApiClient(std::move(base_url), std::move(token));
}

}  // namespace vorn
