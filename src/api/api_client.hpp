#pragma once

// The client of the save-sync server's JSON API: one per command (or sync run), never shared.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/conflict_messages.hpp"
#include "api/game_messages.hpp"
#include "api/http_transport.hpp"
#include "api/pairing_messages.hpp"
#include "api/version_messages.hpp"
#include "error/app_error.hpp"
#include "json/json_record.hpp"

namespace vorn {

struct AppState;

// What the storage answered to an archive transfer; judging the status is the caller's.
struct BlobResponse {
    std::uint16_t status = 0;
    // Download, 2xx: the archive bytes. Upload, any other status: the answer as text (invalid
    // UTF-8 replaced, empty when it broke off). Otherwise empty.
    std::string body;

    bool succeeded() const { return status >= 200 && status <= 299; }
};

class ApiClient {
public:
    static constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);
    // Far above any answer of the endpoint table, which hold a few KiB, and small enough that
    // reading one (about ten times its size while it is parsed) leaves memory for the others.
    static constexpr std::uint64_t kMaxAnswerBytes = 4 * 1024 * 1024;
    // Each value read costs about a hundred bytes, whatever its text: an answer of many tiny
    // values ("[1,1,1,...]") would cost fifty times its size. Real answers hold one value in
    // every 18 bytes or more.
    static constexpr std::size_t kMaxAnswerValues = kMaxAnswerBytes / 16;

    // Every trailing "/" of `base_url` is dropped.
    ApiClient(std::string base_url, std::optional<std::string> token,
              std::chrono::milliseconds request_timeout = kRequestTimeout);

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& token() const { return token_; }

    // The request routine: base URL + path, the token, "accept: application/json", the JSON
    // body; 401 is Unauthorized, a 2xx body is read as Answer, any other status is Api.
    // Never retried.
    template <class Answer>
    Result<Answer> request(http::Method method, std::string_view path,
                           const std::optional<std::string>& json_body = std::nullopt) {
        auto body = exchange(method, path, json_body);
        if (!body) return fail(body.error());
        auto answer = json::read_text<Answer>(*body, kMaxAnswerValues);
        if (!answer && answer.error().starts_with(json::kTooManyValues)) {
            return fail(AppError::internal("decode: answer too large (more than " +
                                           std::to_string(kMaxAnswerValues) + " values)"));
        }
        if (!answer) return fail(AppError::internal("decode: error decoding response body"));
        return std::move(*answer);
    }

    Result<PairClaimResponse> claim_pairing(const PairClaimRequest& body);
    Result<MatchGameResponse> match_game(const MatchGameRequest& body);
    Result<CreatedGame> create_game(const CreateGameRequest& body);
    Result<SlotsForGameResponse> list_slots(std::int64_t game_id);
    Result<SlotRef> create_slot(std::int64_t game_id, const CreateSlotRequest& body);
    Result<PrepareCommitResponse> prepare_commit(std::int64_t slot_id,
                                                 const PrepareCommitRequest& body);
    Result<CommitResponse> commit_version(std::int64_t slot_id, const CommitRequest& body);
    Result<VersionBlobResponse> version_blob(std::int64_t version_id);
    Result<PendingConflictsResponse> pending_conflicts();
    Result<ResolveConflictResponse> resolve_conflict(std::int64_t slot_id,
                                                     const ResolveConflictRequest& body);

    // An archive transfer that moves fewer than http::kStallBelowBytes in this long has
    // stalled.
    static constexpr std::chrono::milliseconds kStallPeriod = std::chrono::minutes(1);
    // What an upload's refusal shows of the storage's answer: room for any error document,
    // and the rest is not read.
    static constexpr std::uint64_t kMaxRefusalTextBytes = 4096;

    // The archive transfers go to URLs the server hands out, unchanged, through a client of
    // their own: no time limit, no authorization, no header of ours. Only a failure to send or
    // to get a status is an error (Network); a download's body that breaks off or runs too
    // long is one too, and so is a transfer that moves fewer than http::kStallBelowBytes in any
    // span of `stall_after`, however long it may take in all.
    static Result<BlobResponse> upload_blob(const std::string& upload_url, std::string_view bytes,
                                            std::chrono::milliseconds stall_after = kStallPeriod);
    // `size_bytes` is what the server says the archive holds. Only the hash decides whether
    // the bytes are right, so it bounds the body without judging it (max_download): an answer
    // that announces more is refused before its body is read, and one that announces nothing is
    // ended where it runs past. With `into`, a download's body goes there as it arrives instead
    // of into the answer.
    static Result<BlobResponse> download_blob(const std::string& download_url,
                                              std::int64_t size_bytes,
                                              http::BodySink* into = nullptr,
                                              std::chrono::milliseconds stall_after = kStallPeriod);
    // How long a download may be: far enough past `size_bytes` for a server that miscounts, or
    // gives 0, on a save of ordinary size, and near enough that a length no archive of that
    // size could have costs nothing.
    static std::uint64_t max_download(std::int64_t size_bytes);

private:
    // The body of a 2xx answer, or the routine's error.
    Result<std::string> exchange(http::Method method, std::string_view path,
                                 const std::optional<std::string>& json_body);

    std::string base_url_;
    std::optional<std::string> token_;
    http::Client http_;
};

// A client with the current base URL and, when paired, the session's token; each read under
// its own lock, one after the other.
ApiClient api_client_from_state(const AppState& state);

}  // namespace vorn
