/*
 * Runs ApiClient against a scripted HTTP server and compares what arrives there with what the API
 * expects. The first test walks a table: for a row it scripts one answer, makes the call through a
 * fresh client, then reads back the recorded method, target and body. A row passes only when the
 * answer also decodes, so both directions of an operation are covered. The second test builds its
 * client from AppState and checks that base URL and token are taken at that moment.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "test_support/http_test_server.hpp"

namespace vorn {
namespace {

using test::HttpTestServer;
using test::ScriptedResponse;

// One row of the table: what the server answers and what it must have received. The rows fill the
// fields by position, so a field moved here shifts the meaning of the rows below.
struct Endpoint {
    std::string method;
    std::string target;
    std::string answer;  // a valid answer record
    // Returns whether the call gave a decoded value, so a scripted answer that lacks a required
    // field fails the row even when the request was right.
    std::function<bool(ApiClient&)> call;
    std::string body;  // what the server must receive
};

TEST(ApiClientEndpoints, EachOperationSendsItsMethodPathAndBody) {
    const std::vector<Endpoint> table = {
        {"POST", "/api/v1/device-pairings/claim",
         R"({"device_id":1,"label":"l","token":"t","user":{"name":"n","email":"e"}})",
         [](ApiClient& c) {
             return c.claim_pairing({"1", "l", "p"}).has_value();
         },
         R"({"code":"1","label":"l","platform":"p"})"},
        {"POST", "/api/v1/games/match", R"({"source":"none"})",
         [](ApiClient& c) {
             return c.match_game({"f", "cemu"}).has_value();
         },
         R"({"filename":"f","platform":"cemu"})"},
        {"POST", "/api/v1/games", R"({"id":1,"slug":"s","title":"T","platform_label":"P"})",
         [](ApiClient& c) {
             return c.create_game({"cemu", "T", true}).has_value();
         },
         R"({"platform":"cemu","title":"T","try_igdb_cover":true})"},
        {"GET", "/api/v1/games/-7/slots", R"({"game":[1,"T","P"],"slots":[]})",
         [](ApiClient& c) { return c.list_slots(-7).has_value(); }, ""},
        {"POST", "/api/v1/games/9223372036854775807/slots", R"({"id":1,"name":"Main"})",
         [](ApiClient& c) { return c.create_slot(INT64_MAX, {"Main"}).has_value(); },
         R"({"name":"Main"})"},
        {"POST", "/api/v1/slots/3/versions/prepare", R"({"status":"exists"})",
         [](ApiClient& c) {
             return c.prepare_commit(3, {std::nullopt, "h", 1}).has_value();
         },
         R"({"content_sha256":"h","size_bytes":1})"},
        {"POST", "/api/v1/slots/3/versions/commit",
         R"({"id":1,"slot_id":3,"blob_id":1,"created_at":"t"})",
         [](ApiClient& c) {
             // By position: no parent version, hash, size, device 2, no branch, no last known
             // head, file name. The three empty optionals must be missing from the body, not
             // written as null.
             return c.commit_version(3, {std::nullopt, "h", 1, 2, std::nullopt, std::nullopt, "f"})
                 .has_value();
         },
         R"({"content_sha256":"h","size_bytes":1,"device_id":2,"source_filename":"f"})"},
        {"GET", "/api/v1/versions/-9223372036854775807/blob",
         R"({"version_id":1,"content_sha256":"h","size_bytes":1,"download_url":"u","expires_at":"e"})",
         [](ApiClient& c) { return c.version_blob(-INT64_MAX).has_value(); }, ""},
        {"GET", "/api/v1/conflicts/pending", R"({"total":0,"conflicts":[]})",
         [](ApiClient& c) { return c.pending_conflicts().has_value(); }, ""},
        {"POST", "/api/v1/slots/-3/conflicts/resolve", R"({"slot_id":-3,"head_version_id":5})",
         [](ApiClient& c) {
             return c.resolve_conflict(-3, {5, "b", "b-old"}).has_value();
         },
         R"({"winner_version_id":5,"losing_branch_name":"b","rename_losing_branch_to":"b-old"})"},
    };
    for (const Endpoint& endpoint : table) {
        // A new server for each row keeps only_request to the one request this row sent.
        HttpTestServer server;
        server.on(endpoint.method, endpoint.target, ScriptedResponse::json(200, endpoint.answer));
        ApiClient client(server.base_url(), "tok");
        EXPECT_TRUE(endpoint.call(client)) << endpoint.target;
        auto request = server.only_request();
        EXPECT_EQ(request.method, endpoint.method);
        EXPECT_EQ(request.target, endpoint.target);
        EXPECT_EQ(request.body, endpoint.body) << endpoint.target;
    }
}

TEST(ApiClientFromState, TakesTheCurrentBaseUrlAndTheSessionsToken) {
    HttpTestServer server;
    server.on("GET", "/api/v1/conflicts/pending",
              ScriptedResponse::json(200, R"({"total":0,"conflicts":[]})"));
    AppState state("http://127.0.0.1:1");
    // The added slashes must be gone from the client's base URL, which is compared with the plain
    // one below.
    state.base_url.set(server.base_url() + "//");
    EXPECT_FALSE(api_client_from_state(state).token());

    state.session.set(SavedSession{4, "tok", "n", "e"});
    ApiClient client = api_client_from_state(state);
    EXPECT_EQ(client.base_url(), server.base_url());
    EXPECT_EQ(client.token(), "tok");
    // Later changes of the state do not reach a client already built.
    state.base_url.set("http://127.0.0.1:1");
    state.session.set(std::nullopt);
    ASSERT_TRUE(client.pending_conflicts());
    EXPECT_EQ(server.only_request().header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace vorn
