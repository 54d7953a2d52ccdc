/*
 * Drives the whole server the way a client would: real HTTP requests against an in-process
 * FakeServer, with the answers checked as JSON or raw bytes. The fixture starts a server for each
 * test and registers one device, whose token get(), post() and commit() send along. State is set
 * up either through the API or directly through server.service(), which is quicker and leaves no
 * entry in the request log. Storage URLs come back absolute and signed, so they are cut down to
 * their path and query and used without a token.
 */
#include "fake_server/fake_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "fake_server/storage_crypto.hpp"

namespace vorn::fake_server {
namespace {

using Json = nlohmann::json;

// A status of -1 means that no complete HTTP answer arrived. json() throws when the body is not
// JSON, which fails the test that called it.
struct Answer {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body); }
};

class FakeServerTest : public ::testing::Test {
protected:
    // The server must be started first, because base_url() contains the port that start() picked.
    // The device is added straight to the service, so tests begin with a working token and without
    // a pairing request.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        client = std::make_unique<httplib::Client>(server.base_url());
        token = server.service().add_device("desk", "desktop (linux)").token;
    }

    // An empty bearer leaves the Authorization header out altogether, which is how the tests act
    // as an unpaired client. Any method other than GET and POST is sent as PUT, and a null body
    // goes out as empty text.
    Answer send(const std::string& method, const std::string& target, const Json* body,
                const std::string& bearer) {
        httplib::Headers headers;
        if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
        httplib::Result result =
            method == "GET" ? client->Get(target, headers)
            : method == "POST"
                ? client->Post(target, headers, body ? body->dump() : "", "application/json")
                : client->Put(target, headers, body ? body->dump() : "",
                              "application/octet-stream");
        // httplib yields an empty result when the exchange itself failed, for instance when the
        // connection closed halfway through the body. The -1 keeps that apart from any real
        // status.
        if (!result) return {-1, ""};
        return {result->status, result->body};
    }
    Answer get(const std::string& target) { return send("GET", target, nullptr, token); }
    Answer post(const std::string& target, const Json& body) {
        return send("POST", target, &body, token);
    }
    // The storage URLs are absolute; this client talks to the same server.
    std::string target_of(const std::string& url) { return url.substr(server.base_url().size()); }
    // No token is sent: the signature in the URL's query is what admits the upload.
    Answer put_raw(const std::string& url, const std::string& bytes) {
        auto result = client->Put(target_of(url), bytes, "application/octet-stream");
        return result ? Answer{result->status, result->body} : Answer{-1, ""};
    }

    // Prepares, uploads when asked and commits; answers the commit.
    Answer commit(std::int64_t slot_id, const std::string& bytes, Json extra = Json::object()) {
        // The hash links the three steps: prepare names it, the upload is stored under it and the
        // commit refers to it. If prepare or the upload is refused, that answer is returned in
        // place of the commit's, so a test sees the first failure.
        const std::string sha = sha256_hex(bytes);
        Json prepare{{"content_sha256", sha}, {"size_bytes", bytes.size()}};
        Answer prepared =
            post("/api/v1/slots/" + std::to_string(slot_id) + "/versions/prepare", prepare);
        if (prepared.status != 200) return prepared;
        // When the server already holds these bytes it answers "exists" with a null upload_url, so
        // there is nothing to send.
        if (prepared.json()["status"] == "upload") {
            Answer put = put_raw(prepared.json()["upload_url"].get<std::string>(), bytes);
            if (put.status != 200) return put;
        }
        Json body{{"content_sha256", sha}, {"size_bytes", bytes.size()}};
        // Keys in `extra` are merged over the defaults, so a test can add fields such as
        // last_known_head_version_id or replace the hash and size.
        body.update(extra);
        return post("/api/v1/slots/" + std::to_string(slot_id) + "/versions/commit", body);
    }

    // Declared before the client so that it is destroyed after it; the client's connection is gone
    // by the time the server goes down.
    FakeServer server;
    std::unique_ptr<httplib::Client> client;
    std::string token;
};

TEST_F(FakeServerTest, APairingCodeIsClaimedOnceAndItsTokenOpensTheApi) {
    const std::string code = server.service().add_pairing_code("123456");
    const Json claim{{"code", code}, {"label", "Den PC"}, {"platform", "desktop (windows)"}};

    // The claim is sent without a token, since a device that is still pairing has none.
    Answer first = send("POST", "/api/v1/device-pairings/claim", &claim, "");
    ASSERT_EQ(first.status, 201);
    const Json paired = first.json();
    EXPECT_EQ(paired["label"], "Den PC");
    EXPECT_EQ(paired["user"]["name"], "Local Player");
    EXPECT_EQ(paired["user"]["email"], "player@example.test");
    const std::string new_token = paired["token"];
    // The token is 32 random bytes written as hex, two characters to a byte.
    EXPECT_EQ(new_token.size(), 64u);

    // The first claim erased the code, so the same body now gets 404 rather than a second token.
    EXPECT_EQ(send("POST", "/api/v1/device-pairings/claim", &claim, "").status, 404);
    EXPECT_EQ(send("GET", "/api/v1/conflicts/pending", nullptr, new_token).status, 200);
    EXPECT_EQ(send("GET", "/api/v1/conflicts/pending", nullptr, "").status, 401);
    EXPECT_EQ(send("GET", "/api/v1/conflicts/pending", nullptr, "not-a-token").status, 401);

    server.service().revoke_token(new_token);
    EXPECT_EQ(send("GET", "/api/v1/conflicts/pending", nullptr, new_token).status, 401);
}

TEST_F(FakeServerTest, RevokingEveryTokenShutsOutThePairedDevicesButNotALaterOne) {
    const std::string other = server.service().add_device("laptop", "desktop (linux)").token;
    // Revoking marks the devices known at this moment. The one added afterwards starts out
    // unrevoked, so its token works.
    server.service().revoke_all_tokens();
    EXPECT_EQ(get("/api/v1/conflicts/pending").status, 401);
    EXPECT_EQ(send("GET", "/api/v1/conflicts/pending", nullptr, other).status, 401);

    const std::string later = server.service().add_device("new", "desktop (linux)").token;
    EXPECT_EQ(send("GET", "/api/v1/conflicts/pending", nullptr, later).status, 200);
}

TEST_F(FakeServerTest, AVersionTravelsThroughPrepareUploadCommitAndDownload) {
    Answer game =
        post("/api/v1/games",
             {{"platform", "ryujinx"}, {"title", "  Star Trail "}, {"try_igdb_cover", true}});
    ASSERT_EQ(game.status, 201);
    // The title was sent with blanks around it; the server trims them before storing it.
    EXPECT_EQ(game.json()["title"], "Star Trail");
    const std::int64_t game_id = game.json()["id"];
    const std::string slots_path = "/api/v1/games/" + std::to_string(game_id) + "/slots";

    // A game without slots lists an empty array, not null, so clients can loop over it without a
    // check.
    EXPECT_EQ(get(slots_path).json()["slots"], Json::array());
    Answer slot = post(slots_path, {{"name", "Main"}});
    ASSERT_EQ(slot.status, 201);
    EXPECT_TRUE(slot.json()["head_version_id"].is_null());
    const std::int64_t slot_id = slot.json()["id"];

    const std::string bytes(3000, 'x');
    // The slot has no head yet, so this commit cannot conflict, although no last known head is
    // sent.
    Answer committed = commit(slot_id, bytes, {{"source_filename", "0100aaaa00000000"}});
    ASSERT_EQ(committed.status, 201) << committed.body;
    EXPECT_EQ(committed.json()["conflict"], false);
    const std::int64_t version_id = committed.json()["id"];

    const Json listed = get(slots_path).json()["slots"][0];
    EXPECT_EQ(listed["head_version_id"], version_id);
    EXPECT_EQ(listed["head_content_sha256"], sha256_hex(bytes));
    EXPECT_EQ(listed["head_source_filename"], "0100aaaa00000000");

    // The same bytes again need no upload.
    Answer again = post("/api/v1/slots/" + std::to_string(slot_id) + "/versions/prepare",
                        {{"content_sha256", sha256_hex(bytes)}, {"size_bytes", bytes.size()}});
    EXPECT_EQ(again.json()["status"], "exists");
    EXPECT_TRUE(again.json()["upload_url"].is_null());

    // The blob endpoint answers with a signed URL and not with the archive; the bytes are then
    // fetched from that URL without a token.
    const Json blob = get("/api/v1/versions/" + std::to_string(version_id) + "/blob").json();
    EXPECT_EQ(blob["content_sha256"], sha256_hex(bytes));
    auto download = client->Get(target_of(blob["download_url"]));
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, bytes);

    // The commit above tied its source_filename to the game under the game's platform, so the same
    // pair of filename and platform now finds it. A filename that was not seen gets status 200
    // with source "none".
    const Json matched =
        post("/api/v1/games/match", {{"filename", "0100aaaa00000000"}, {"platform", "ryujinx"}})
            .json();
    EXPECT_EQ(matched["game"]["id"], game_id);
    EXPECT_NE(matched["source"], "none");
    const Json unknown =
        post("/api/v1/games/match", {{"filename", "0100bbbb00000000"}, {"platform", "ryujinx"}})
            .json();
    EXPECT_EQ(unknown["source"], "none");
    EXPECT_TRUE(unknown["game"].is_null());
}

TEST_F(FakeServerTest, StorageUrlsAreRefusedOnceAlteredOrExpired) {
    const std::int64_t game = server.service().add_game("G", "ryujinx", {});
    const std::int64_t slot = server.service().add_slot(game, "Main");
    const std::string bytes = "save bytes";
    const Json prepare{{"content_sha256", sha256_hex(bytes)}, {"size_bytes", bytes.size()}};
    const std::string prepare_path = "/api/v1/slots/" + std::to_string(slot) + "/versions/prepare";
    const std::string url = post(prepare_path, prepare).json()["upload_url"];

    std::string altered = url;
    // The signature is the last query parameter, so the final character is one of its hex digits.
    // A '0' becomes '1' and anything else becomes '0', so the digit is sure to change.
    altered.back() = altered.back() == '0' ? '1' : '0';
    EXPECT_EQ(put_raw(altered, bytes).status, 403);
    // Cutting at the '?' removes both expiry and signature.
    EXPECT_EQ(put_raw(url.substr(0, url.find('?')), bytes).status, 403);
    // Here the URL is valid and the bytes are not: their hash differs from the one in the path,
    // hence 400 and not 403.
    EXPECT_EQ(put_raw(url, "other bytes").status, 400);

    // With a lifetime of zero the URL expires in the very second it is issued. The server refuses
    // once now >= expires, so the test needs no waiting.
    server.service().set_url_lifetime(std::chrono::seconds(0));
    const std::string expired = post(prepare_path, prepare).json()["upload_url"];
    Answer refused = put_raw(expired, bytes);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "expired");
    // None of the four refused uploads left anything behind.
    EXPECT_EQ(server.service().stored_blob_count(), 0u);
}

TEST_F(FakeServerTest, AStaleCommitGoesOnABranchThatResolutionSettles) {
    const std::int64_t game = server.service().add_game("G", "ryujinx", {});
    const std::int64_t slot = server.service().add_slot(game, "Main");
    const std::int64_t base = server.service().add_version(slot, "base", "t");

    // The device knows the current head, so this commit moves the head on from `base`.
    Answer ahead = commit(slot, "pc a", {{"last_known_head_version_id", base}});
    ASSERT_EQ(ahead.json()["conflict"], false);
    const std::int64_t head = ahead.json()["id"];

    // The same last known head is now out of date. The commit is still accepted with 201, but it
    // lands on a branch and leaves the head where it was.
    Answer stale = commit(slot, "pc b", {{"last_known_head_version_id", base}});
    ASSERT_EQ(stale.status, 201);
    EXPECT_EQ(stale.json()["conflict"], true);
    const std::string branch = stale.json()["branch_name"];
    const std::int64_t tip = stale.json()["id"];
    EXPECT_EQ(stale.json()["server_head_version_id"], head);

    // Working on from the conflicting copy extends its branch.
    Answer further = commit(slot, "pc b 2", {{"last_known_head_version_id", tip}});
    EXPECT_EQ(further.json()["branch_name"], branch);
    const std::int64_t new_tip = further.json()["id"];

    const Json pending = get("/api/v1/conflicts/pending").json();
    ASSERT_EQ(pending["total"], 1);
    const Json& conflict = pending["conflicts"][0];
    EXPECT_EQ(conflict["slot"]["id"], slot);
    EXPECT_EQ(conflict["slot"]["game_title"], "G");
    EXPECT_EQ(conflict["branch_name"], branch);
    // Two versions sit on the one branch, so there is a single conflict, described by its newest
    // version as the tip.
    EXPECT_EQ(conflict["version_count"], 2);
    EXPECT_EQ(conflict["tip"]["id"], new_tip);
    EXPECT_EQ(conflict["tip"]["device"]["label"], "desk");
    EXPECT_EQ(conflict["head"]["id"], head);

    const std::string resolve = "/api/v1/slots/" + std::to_string(slot) + "/conflicts/resolve";
    // An unknown branch name is refused before anything changes, so the conflict is still pending
    // for the real resolution below.
    EXPECT_EQ(post(resolve, {{"winner_version_id", new_tip},
                             {"losing_branch_name", "nope"},
                             {"rename_losing_branch_to", "x"}})
                  .status,
              404);
    Answer resolved = post(resolve, {{"winner_version_id", new_tip},
                                     {"losing_branch_name", branch},
                                     {"rename_losing_branch_to", "kept-from-b"}});
    ASSERT_EQ(resolved.status, 200);
    EXPECT_EQ(resolved.json(), Json({{"slot_id", slot}, {"head_version_id", new_tip}}));
    EXPECT_EQ(get("/api/v1/conflicts/pending").json()["total"], 0);
    // `tip` is the older of the two versions on the branch, which shows that the rename reaches
    // all of its versions and not just the winner.
    EXPECT_EQ(server.service().version(tip)->branch_name, "kept-from-b");
    EXPECT_EQ(server.service().slot(slot)->head_version_id, new_tip);
}

TEST_F(FakeServerTest, ACommitIsRefusedWithoutItsArchiveOrForAnotherDevice) {
    const std::int64_t game = server.service().add_game("G", "ryujinx", {});
    const std::int64_t slot = server.service().add_slot(game, "Main");
    const std::string commit_path = "/api/v1/slots/" + std::to_string(slot) + "/versions/commit";
    // The hash is well formed and the size is right ("never sent" has 10 characters), but no such
    // archive was uploaded, so the answer is 409.
    EXPECT_EQ(post(commit_path, {{"content_sha256", sha256_hex("never sent")}, {"size_bytes", 10}})
                  .status,
              409);
    const std::int64_t other = server.service().add_device("other", "x").id;
    // commit() uploads the bytes first, so the refusal is due to the foreign device_id alone.
    EXPECT_EQ(commit(slot, "bytes", {{"device_id", other}}).status, 403);
    // The form of the hash is checked before the archive is looked up, so "ABC" gives 400 and not
    // 409.
    EXPECT_EQ(post(commit_path, {{"content_sha256", "ABC"}, {"size_bytes", 1}}).status, 400);
    EXPECT_EQ(get("/api/v1/games/999/slots").status, 404);
}

TEST_F(FakeServerTest, FaultsChangeTheAnswersOfMatchingRequestsOnly) {
    const std::string path = "/api/v1/conflicts/pending";
    // The fault covers one request, so the second get() reaches the endpoint again.
    server.add_fault(status_fault("GET", path, 503, "busy"));
    Answer refused = get(path);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "busy");
    EXPECT_EQ(get(path).status, 200);

    // The empty method matches GET too, and the "*" stands for "pending".
    server.add_fault(body_fault("", "/api/v1/conflicts/*", BodyFault::Malformed));
    EXPECT_FALSE(Json::accept(get(path).body));
    server.add_fault(body_fault("GET", path, BodyFault::Empty));
    Answer empty = get(path);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    server.add_fault(body_fault("GET", path, BodyFault::BreakMidBody));
    // The server announces the full length but closes after half, so httplib reports an error and
    // send() turns it into -1.
    EXPECT_EQ(get(path).status, -1);

    // A kind of None leaves the body alone, so the rewrite function is the one thing that changes
    // it.
    Fault rewrite = body_fault("GET", path, BodyFault::None);
    rewrite.rewrite_body = [](std::string) { return std::string("{}"); };
    server.add_fault(rewrite);
    EXPECT_EQ(get(path).body, "{}");

    const auto log = server.requests();
    // One entry for each get() above, the broken one included. Setting up the device went past
    // HTTP and is not logged.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].status, 503);
    EXPECT_EQ(log[1].path, path);
}

TEST_F(FakeServerTest, ACorruptedDownloadNoLongerMatchesItsHash) {
    const std::int64_t game = server.service().add_game("G", "ryujinx", {});
    const std::int64_t slot = server.service().add_slot(game, "Main");
    const std::int64_t version = server.service().add_version(slot, "the archive", "t");
    const Json blob = get("/api/v1/versions/" + std::to_string(version) + "/blob").json();

    // The pattern matches the storage path alone. The status stays 200, so a client can notice the
    // damage only by hashing what it received.
    server.add_fault(body_fault("GET", "/storage/*", BodyFault::CorruptBytes));
    auto download = client->Get(target_of(blob["download_url"]));
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_NE(sha256_hex(download->body), blob["content_sha256"]);
}

}  // namespace
}  // namespace vorn::fake_server
