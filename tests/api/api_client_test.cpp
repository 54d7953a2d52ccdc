#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>

#include "api/api_client.hpp"
#include "test_support/http_test_server.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/wire_recorder.hpp"

namespace vorn {
namespace {

using test::HttpTestServer;
using test::ScriptedResponse;
using namespace std::chrono_literals;

constexpr const char* kPendingPath = "/api/v1/conflicts/pending";
constexpr const char* kPendingJson = R"({"total":1,"conflicts":[]})";
constexpr const char* kDecodeFailure = "decode: error decoding response body";

// A port nothing listens on: a server's port after it has stopped.
int closed_port() {
    auto server = std::make_unique<HttpTestServer>();
    return server->port();
}

TEST(ApiClient, TrailingSlashesOfTheBaseUrlAreAllDropped) {
    HttpTestServer server;
    server.on("GET", kPendingPath, ScriptedResponse::json(200, kPendingJson));
    for (const char* suffix : {"", "/", "///"}) {
        ApiClient client(server.base_url() + suffix, std::nullopt);
        EXPECT_EQ(client.base_url(), server.base_url());
        ASSERT_TRUE(client.pending_conflicts()) << suffix;
    }
    for (const auto& request : server.requests())
        EXPECT_EQ(request.target, kPendingPath);
}

TEST(ApiClient, ABaseUrlWithAPathKeepsIt) {
    HttpTestServer server;
    server.on("GET", std::string("/sync") + kPendingPath,
              ScriptedResponse::json(200, kPendingJson));
    ApiClient client(server.base_url() + "/sync/", std::nullopt);
    ASSERT_TRUE(client.pending_conflicts());
    EXPECT_EQ(server.only_request().target, std::string("/sync") + kPendingPath);
}

TEST(ApiClient, AnUnusableBaseUrlFailsAsNetworkBeforeAnythingIsSent) {
    HttpTestServer server;
    const std::string port = std::to_string(server.port());
    for (const std::string& base : std::vector<std::string>{
             "", "/", "///", "api/v1", "localhost:" + port, "ftp://127.0.0.1:" + port,
             "file:///tmp", "http://127.0.0.1:" + port + "/a b",
             "http://127.0.0.1:" + port + "/\r\nX-Evil: 1"}) {
        ApiClient client(base, std::nullopt);
        auto answer = client.pending_conflicts();
        ASSERT_FALSE(answer) << base;
        EXPECT_EQ(answer.error().kind(), ErrorKind::Network) << base;
        EXPECT_TRUE(answer.error().detail().starts_with("builder error"))
            << answer.error().detail();
    }
    EXPECT_TRUE(server.requests().empty());
}

// A proxy receives a request for any host, so it shows where a base URL without a host of its
// own would have sent the token: to the host named by the first word of the path.
TEST(ApiClient, ABaseUrlWithoutAHostSendsNothingEvenThroughAProxy) {
    HttpTestServer proxy;
    ScopedEnv http_proxy("http_proxy", proxy.base_url());
    ScopedEnv https_proxy("https_proxy", proxy.base_url());
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    const MatchGameRequest body{"a.sav", "cemu"};
    (void)ApiClient("http://vorn.test", "secret").match_game(body);
    ASSERT_EQ(proxy.requests().size(), 1u) << "the proxy is not in the way";

    for (const char* base : {"http://", "http:", "http:/", "https://", "http:///", "https:/"}) {
        auto answer = ApiClient(base, "secret").match_game(body);
        ASSERT_FALSE(answer) << base;
        EXPECT_EQ(answer.error().message(), "network error: builder error") << base;
    }
    EXPECT_EQ(proxy.requests().size(), 1u);
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// On the wire, since a parsing server drops the blank after an empty token's "Bearer".
TEST(ApiClient, SendsBearerAuthorizationOnlyWithAToken) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> line;
    };
    for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", "authorization: bearer \r\n"},
                          Case{"t0k.en", "authorization: bearer t0k.en\r\n"}}) {
        test::WireRecorder wire;
        ApiClient client(wire.base_url(), c.token);
        (void)client.pending_conflicts();
        const std::string sent = lower(wire.received());
        ASSERT_TRUE(sent.starts_with("get /api/v1/conflicts/pending http/1.1\r\n")) << sent;
        if (c.line) {
            EXPECT_NE(sent.find("\r\n" + *c.line), std::string::npos) << sent;
        } else {
            EXPECT_EQ(sent.find("authorization"), std::string::npos) << sent;
        }
    }
}

TEST(ApiClient, GetCarriesNoBodyAndPostCarriesJson) {
    HttpTestServer server;
    server.on("GET", kPendingPath, ScriptedResponse::json(200, kPendingJson));
    server.on("POST", "/api/v1/games/match", ScriptedResponse::json(200, R"({"source":"none"})"));
    ApiClient client(server.base_url(), "tok");
    ASSERT_TRUE(client.pending_conflicts());
    ASSERT_TRUE(client.match_game({"a \"b\".sav", "cemu"}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_FALSE(requests[0].has_header("content-type"));
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("accept"), "application/json");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].body, R"({"filename":"a \"b\".sav","platform":"cemu"})");
}

TEST(ApiClient, RequestsOfOneClientShareAConnection) {
    HttpTestServer server;
    server.on("GET", kPendingPath, ScriptedResponse::json(200, kPendingJson));
    ApiClient client(server.base_url(), std::nullopt);
    ASSERT_TRUE(client.pending_conflicts());
    ASSERT_TRUE(client.pending_conflicts());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST(ApiClient, ATokenThatWouldBreakTheHeaderNeverReachesTheWire) {
    HttpTestServer server;
    server.on("GET", kPendingPath, ScriptedResponse::json(200, kPendingJson));
    for (const std::string& token : {std::string("secret\r\nX-Evil: 1"), std::string("secret\nX"),
                                     std::string("secret\rX"), std::string("secret\0X", 8)}) {
        ApiClient client(server.base_url(), token);
        auto answer = client.pending_conflicts();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), ErrorKind::Network);
        EXPECT_EQ(answer.error().detail(),
                  "builder error for url (" + server.url(kPendingPath) + ")");
        EXPECT_EQ(answer.error().message().find("secret"), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
}

// libcurl refuses a string option over its length limit; the request must not go out without it.
TEST(ApiClient, ATokenTheHttpLibraryRefusesIsABuilderErrorNotAnUnauthenticatedRequest) {
    HttpTestServer server;
    server.on("GET", kPendingPath, ScriptedResponse::json(200, kPendingJson));
    ApiClient client(server.base_url(), std::string(9'000'000, 't'));
    auto answer = client.pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().detail(), "builder error for url (" + server.url(kPendingPath) + ")");
    EXPECT_TRUE(server.requests().empty());
}

TEST(ApiClient, APasswordInTheBaseUrlIsNotShownInTheErrorText) {
    const std::string port = std::to_string(closed_port());
    ApiClient client("http://user:hunter2@127.0.0.1:" + port, std::nullopt);
    auto answer = client.pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "network error: error sending request for url (http://user@127.0.0.1:" + port +
                  kPendingPath + ")");
}

TEST(ApiClient, AFailedConnectionNamesTheUrl) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    ApiClient client(url, "secret");
    auto answer = client.pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "network error: error sending request for url (" + url + kPendingPath + ")");
}

TEST(ApiClient, AServerCertificateOutsideTheCompiledInRootsIsRefused) {
    HttpTestServer server(HttpTestServer::Scheme::Https);
    server.on("GET", kPendingPath, ScriptedResponse::json(200, kPendingJson));
    ApiClient client(server.base_url(), "secret");
    auto answer = client.pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "network error: error sending request for url (" + server.url(kPendingPath) + ")");
    EXPECT_TRUE(server.requests().empty());
}

struct StatusCase {
    std::string name;
    ScriptedResponse response;
    std::string expected;  // the AppError object, or the answer written again
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class ApiClientStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ApiClientStatus, IsJudged) {
    HttpTestServer server;
    server.on("GET", kPendingPath, GetParam().response);
    ApiClient client(server.base_url(), "tok");
    auto answer = client.pending_conflicts();
    EXPECT_EQ(answer ? answer->to_ipc_json() : answer.error().serialize(), GetParam().expected);
}

ScriptedResponse breaking_off(int status, std::string part, std::size_t announced) {
    ScriptedResponse response = ScriptedResponse::text(status, std::move(part));
    response.announced_length = announced;
    return response;
}

ScriptedResponse with_content_type(ScriptedResponse response, std::string type) {
    response.content_type = std::move(type);
    return response;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiClientStatus,
    ::testing::Values(
        StatusCase{"ok", ScriptedResponse::json(200, kPendingJson),
                   R"({"total":1,"conflicts":[]})"},
        StatusCase{"created", ScriptedResponse::json(201, kPendingJson),
                   R"({"total":1,"conflicts":[]})"},
        StatusCase{"unauthorized_json", ScriptedResponse::json(401, R"({"detail":"no"})"),
                   R"({"kind":"unauthorized","message":"unauthorized"})"},
        StatusCase{"unauthorized_breaking_off", breaking_off(401, "par", 100),
                   R"({"kind":"unauthorized","message":"unauthorized"})"},
        StatusCase{
            "no_content", with_content_type(ScriptedResponse::json(204, ""), ""),
            R"({"kind":"internal","message":"internal: decode: error decoding response body"})"},
        StatusCase{
            "missing_key", ScriptedResponse::json(200, R"({"total":1})"),
            R"({"kind":"internal","message":"internal: decode: error decoding response body"})"},
        StatusCase{
            "not_json", ScriptedResponse::text(200, "hello"),
            R"({"kind":"internal","message":"internal: decode: error decoding response body"})"},
        StatusCase{
            "ok_breaking_off", breaking_off(200, R"({"total":1,)", 100),
            R"({"kind":"internal","message":"internal: decode: error reading response body"})"},
        StatusCase{"not_found", ScriptedResponse::text(404, "not found"),
                   R"({"kind":"api","message":"API error (404): not found"})"},
        StatusCase{"forbidden", ScriptedResponse::text(403, " spaced \n"),
                   R"({"kind":"api","message":"API error (403):  spaced \n"})"},
        StatusCase{
            "html_page",
            with_content_type(ScriptedResponse::text(500, "<html><b>x</b></html>"), "text/html"),
            R"({"kind":"api","message":"API error (500): <html><b>x</b></html>"})"},
        StatusCase{"invalid_utf8",
                   ScriptedResponse::text(502,
                                          "a\xff"
                                          "b"),
                   "{\"kind\":\"api\",\"message\":\"API error (502): a\xEF\xBF\xBD"
                   "b\"}"},
        StatusCase{"error_breaking_off", breaking_off(503, "partial", 100),
                   R"({"kind":"api","message":"API error (503): "})"},
        StatusCase{"redirect_without_location", ScriptedResponse::text(302, "moved"),
                   R"({"kind":"api","message":"API error (302): moved"})"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ApiClient, FollowsRedirectsAndJudgesTheFinalAnswer) {
    HttpTestServer server;
    server.on("GET", kPendingPath, ScriptedResponse::redirect(302, "/elsewhere"));
    server.on("GET", "/elsewhere", ScriptedResponse::json(200, kPendingJson));
    ApiClient client(server.base_url(), "tok");
    auto answer = client.pending_conflicts();
    ASSERT_TRUE(answer) << answer.error().message();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok");
}

TEST(ApiClient, ARedirectedPostRepeatsOrTurnsIntoAGetWithoutBodyOrContentType) {
    struct Case {
        int status;
        std::string method;  // of the request that follows
    };
    for (const Case& c : {Case{301, "GET"}, Case{302, "GET"}, Case{303, "GET"}, Case{307, "POST"},
                          Case{308, "POST"}}) {
        HttpTestServer server;
        server.on("POST", "/api/v1/games/match", ScriptedResponse::redirect(c.status, "/landing"));
        server.on(c.method, "/landing", ScriptedResponse::json(200, R"({"source":"none"})"));
        ApiClient client(server.base_url(), "tok");
        auto answer = client.match_game({"a.sav", "cemu"});
        ASSERT_TRUE(answer) << c.status << ": " << answer.error().message();

        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << c.status;
        const auto& followed = requests[1];
        EXPECT_EQ(followed.method, c.method) << c.status;
        EXPECT_EQ(followed.header("accept"), "application/json") << c.status;
        EXPECT_EQ(followed.header("authorization"), "Bearer tok") << c.status;
        if (c.method == "GET") {
            EXPECT_FALSE(followed.has_header("content-type")) << c.status;
            EXPECT_EQ(followed.body, "") << c.status;
        } else {
            EXPECT_EQ(followed.header("content-type"), "application/json") << c.status;
            EXPECT_EQ(followed.body, requests[0].body) << c.status;
        }
    }
}

// Only a redirect that cannot be followed is described as one.
TEST(ApiClient, FailuresAreDescribedByWhatWentWrong) {
    test::WireRecorder not_http("SSH-2.0-OpenSSH_9.2\r\n");
    auto answer = ApiClient(not_http.base_url(), std::nullopt).pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "network error: error sending request for url (" +
                                            not_http.base_url() + kPendingPath + ")");

    HttpTestServer server;
    for (const char* location : {"ftp://127.0.0.1/x", "file:///etc/passwd", "http://"}) {
        server.on("GET", kPendingPath, ScriptedResponse::redirect(302, location));
        answer = ApiClient(server.base_url(), std::nullopt).pending_conflicts();
        ASSERT_FALSE(answer) << location;
        EXPECT_EQ(answer.error().message(), "network error: error following redirect for url (" +
                                                server.url(kPendingPath) + ")")
            << location;
    }
}

TEST(ApiClient, ARedirectLoopEndsAsNetwork) {
    HttpTestServer server;
    server.on("GET", kPendingPath, ScriptedResponse::redirect(302, kPendingPath));
    ApiClient client(server.base_url(), std::nullopt);
    auto answer = client.pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().detail(),
              "too many redirects for url (" + server.url(kPendingPath) + ")");
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST(ApiClient, TheTokenDoesNotFollowARedirectToAnotherHost) {
    HttpTestServer elsewhere;
    elsewhere.on("GET", "/landing", ScriptedResponse::json(200, kPendingJson));
    HttpTestServer server;
    server.on("GET", kPendingPath, ScriptedResponse::redirect(307, elsewhere.url("/landing")));
    ApiClient client(server.base_url(), "secret");
    ASSERT_TRUE(client.pending_conflicts());
    EXPECT_EQ(server.only_request().header("authorization"), "Bearer secret");
    EXPECT_FALSE(elsewhere.only_request().has_header("authorization"));
}

// Each hop fits the limit by half a second and both together exceed it by as much, so a busy
// machine cannot turn one into the other.
TEST(ApiClient, TheTimeLimitCoversEveryRedirect) {
    HttpTestServer server;
    ScriptedResponse slow_redirect = ScriptedResponse::redirect(302, "/landing");
    slow_redirect.delay = 1s;
    ScriptedResponse slow_landing = ScriptedResponse::json(200, kPendingJson);
    slow_landing.delay = 1s;
    server.on("GET", kPendingPath, slow_redirect);
    server.on("GET", "/landing", slow_landing);
    auto answer = ApiClient(server.base_url(), std::nullopt, 1500ms).pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "network error: operation timed out for url (" + server.url("/landing") + ")");
}

TEST(ApiClient, TheTimeLimitCoversTheWholeExchange) {
    struct Case {
        ScriptedResponse response;
        std::string expected;
    };
    ScriptedResponse slow_status = ScriptedResponse::json(200, kPendingJson);
    slow_status.delay = 5s;
    ScriptedResponse slow_ok_body = breaking_off(200, "{", 100);
    slow_ok_body.stall = 5s;
    ScriptedResponse slow_error_body = breaking_off(500, "boo", 100);
    slow_error_body.stall = 5s;

    HttpTestServer server;
    for (const Case& c : {Case{slow_status, "network error: operation timed out for url (" +
                                                server.url(kPendingPath) + ")"},
                          Case{slow_ok_body, "internal: decode: operation timed out"},
                          Case{slow_error_body, "API error (500): "}}) {
        server.on("GET", kPendingPath, c.response);
        ApiClient client(server.base_url(), std::nullopt, 300ms);
        auto answer = client.pending_conflicts();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), c.expected);
    }
}

// Far above any real answer, the limit keeps what one answer can cost: an answer announced as
// longer fails before its body is read, one that does not say how long it is once more than
// the limit has arrived. A valid record padded to the limit is read as usual.
TEST(ApiClient, AnAnswerLongerThanTheLimitFailsAsItArrives) {
    const std::string record = kPendingJson;
    const auto padded = [&record](std::uint64_t bytes) {
        return std::string(bytes - record.size(), ' ') + record;
    };
    HttpTestServer server;
    const std::string too_large =
        "network error: answer too large (more than 4194304 bytes) for url (" +
        server.url(kPendingPath) + ")";
    server.on("GET", kPendingPath, ScriptedResponse::json(200, padded(ApiClient::kMaxAnswerBytes)));
    EXPECT_TRUE(ApiClient(server.base_url(), std::nullopt).pending_conflicts());
    for (const ScriptedResponse& response :
         {ScriptedResponse::json(200, padded(ApiClient::kMaxAnswerBytes + 1)),
          ScriptedResponse::text(500, std::string(ApiClient::kMaxAnswerBytes + 1, 'x')),
          breaking_off(200, "{", std::size_t{1} << 40)}) {
        server.on("GET", kPendingPath, response);
        auto answer = ApiClient(server.base_url(), std::nullopt).pending_conflicts();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), too_large);
    }

    test::WireRecorder unannounced(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
        padded(2 * ApiClient::kMaxAnswerBytes));
    auto answer = ApiClient(unannounced.base_url(), std::nullopt).pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "network error: answer too large (more than 4194304 bytes) for url (" +
                  unannounced.base_url() + kPendingPath + ")");
}

// Within the byte limit, an answer of many tiny values would still cost fifty times its size as
// a tree: it fails once it holds more values than a real answer of that size could.
TEST(ApiClient, AnAnswerOfTooManyValuesFailsAsTooLarge) {
    HttpTestServer server;
    std::string dense = "[0";
    for (std::size_t i = 1; i <= ApiClient::kMaxAnswerValues; ++i)
        dense += ",0";
    dense += "]";
    ASSERT_LE(dense.size(), ApiClient::kMaxAnswerBytes);
    server.on("GET", kPendingPath, ScriptedResponse::json(200, dense));
    auto answer = ApiClient(server.base_url(), std::nullopt).pending_conflicts();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "internal: decode: answer too large (more than " +
                  std::to_string(ApiClient::kMaxAnswerValues) + " values)");
}

}  // namespace
}  // namespace vorn
