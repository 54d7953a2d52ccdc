#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "test_support/http_test_server.hpp"
#include "test_support/silent_listener.hpp"

namespace vorn {
namespace {

using test::HttpTestServer;
using test::ScriptedResponse;

const std::string kArchive("ustar\0\x01\xff\r\n bytes", 16);
const auto kArchiveSize = static_cast<std::int64_t>(kArchive.size());

ScriptedResponse breaking_off(int status, std::string part) {
    ScriptedResponse response = ScriptedResponse::text(status, std::move(part));
    response.announced_length = 1000;
    return response;
}

TEST(UploadBlob, PutsTheBytesWithNoHeaderOfOurs) {
    HttpTestServer storage;
    storage.on("PUT", "/bucket/key", ScriptedResponse::text(200, "stored"));
    auto answer = ApiClient::upload_blob(storage.url("/bucket/key?sig=a%2Fb&x=1"), kArchive);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->succeeded());

    auto request = storage.only_request();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/bucket/key?sig=a%2Fb&x=1");
    EXPECT_EQ(request.body, kArchive);
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header("content-length"), std::to_string(kArchive.size()));
    for (const char* absent : {"authorization", "content-type", "expect"}) {
        EXPECT_FALSE(request.has_header(absent)) << absent;
    }
}

TEST(UploadBlob, ARedirectGetsTheWholeBodyAgain) {
    HttpTestServer storage;
    storage.on("PUT", "/a", ScriptedResponse::redirect(307, "/b"));
    storage.on("PUT", "/b", ScriptedResponse::text(201, ""));
    auto answer = ApiClient::upload_blob(storage.url("/a"), kArchive);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 201);
    auto requests = storage.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, kArchive);
}

TEST(UploadBlob, AnyOtherStatusComesBackWithItsText) {
    struct Case {
        ScriptedResponse response;
        std::uint16_t status;
        std::string body;
    };
    for (const Case& c : {Case{ScriptedResponse::text(403, "expired"), 403, "expired"},
                          Case{ScriptedResponse::text(401, "who"), 401, "who"},
                          Case{ScriptedResponse::text(500, "a\xff"), 500, "a\xEF\xBF\xBD"},
                          Case{breaking_off(503, "partial"), 503, ""}}) {
        HttpTestServer storage;
        storage.on("PUT", "/k", c.response);
        auto answer = ApiClient::upload_blob(storage.url("/k"), kArchive);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_FALSE(answer->succeeded());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }
}

// A success is not read at all and a refusal only as far as its text is shown, so neither a huge
// nor an endless answer holds the upload or its memory.
TEST(UploadBlob, TheAnswerIsReadOnlyAsFarAsARefusalShowsIt) {
    // Cut at the limit, the text would end in part of the euro sign.
    const std::string piece = "\xE2\x82\xAC refused!\n";
    ASSERT_EQ(ApiClient::kMaxRefusalTextBytes % piece.size(), 1u);
    std::string shown;
    while (shown.size() + piece.size() <= ApiClient::kMaxRefusalTextBytes)
        shown += piece;

    HttpTestServer storage;
    ScriptedResponse refusal = ScriptedResponse::text(500, piece);
    refusal.endless = true;
    storage.on("PUT", "/refused", refusal);
    ScriptedResponse stored = ScriptedResponse::text(200, "stored ");
    stored.endless = true;
    storage.on("PUT", "/stored", stored);

    auto refused = ApiClient::upload_blob(storage.url("/refused"), kArchive);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 500);
    ASSERT_EQ(refused->body.size(), shown.size());
    EXPECT_EQ(refused->body, shown);

    auto accepted = ApiClient::upload_blob(storage.url("/stored"), kArchive);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_TRUE(accepted->succeeded());
    EXPECT_EQ(accepted->body, "");
    // What the storage got out before the client left sits in the buffers on the way.
    EXPECT_LT(storage.endless_bytes_sent(), ScriptedResponse::kEndlessBytes / 4);
}

TEST(UploadBlob, AnUnusableUrlIsANetworkErrorAndNothingIsSent) {
    auto answer = ApiClient::upload_blob("/relative/upload", kArchive);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "network error: builder error");
}

TEST(DownloadBlob, TheSignatureOfAStorageUrlStaysOutOfTheErrorText) {
    // A port nothing listens on: a server's port after it has stopped.
    const int port = std::make_unique<HttpTestServer>()->port();
    const std::string blob = "http://127.0.0.1:" + std::to_string(port) + "/bucket/key";
    auto answer = ApiClient::download_blob(blob + "?expires=9&sig=s3cr3t", kArchiveSize);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "network error: error sending request for url (" + blob + ")");
}

TEST(DownloadBlob, GetsTheBytesWithoutAuthorization) {
    HttpTestServer storage;
    ScriptedResponse archive = ScriptedResponse::text(200, kArchive);
    archive.content_type = "application/octet-stream";
    storage.on("GET", "/blob", archive);
    auto answer = ApiClient::download_blob(storage.url("/blob"), kArchiveSize);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->succeeded());
    EXPECT_EQ(answer->body, kArchive);
    auto request = storage.only_request();
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_FALSE(request.has_header("authorization"));
}

TEST(DownloadBlob, AnotherStatusIsHandedBackUnread) {
    HttpTestServer storage;
    storage.on("GET", "/blob", ScriptedResponse::text(404, "gone"));
    auto answer = ApiClient::download_blob(storage.url("/blob"), kArchiveSize);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "");
}

// What a download handed to its sink, in order.
class RecordingSink final : public http::BodySink {
public:
    explicit RecordingSink(bool keeps = true) : keeps_(keeps) {}
    void expect(std::uint64_t length) noexcept override { announced.push_back(length); }
    bool take(std::span<const std::uint8_t> bytes) noexcept override {
        received.append(bytes.begin(), bytes.end());
        return keeps_;
    }

    std::vector<std::uint64_t> announced;
    std::string received;

private:
    bool keeps_;
};

TEST(DownloadBlob, ASinkGetsTheFinalBodyAndItsLengthInsteadOfTheAnswer) {
    HttpTestServer storage;
    std::string archive(300000, '\0');
    for (std::size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<char>(i % 251);
    storage.on("GET", "/moved", ScriptedResponse::redirect(302, "/blob"));
    storage.on("GET", "/blob", ScriptedResponse::text(200, archive));
    RecordingSink sink;
    auto answer = ApiClient::download_blob(storage.url("/moved"), std::ssize(archive), &sink);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(sink.announced, std::vector<std::uint64_t>{archive.size()});
    EXPECT_TRUE(sink.received == archive);
}

// Only the hash decides whether the bytes are right, so a download's length bounds it without
// judging it: held to the size the server gave with room to spare, whether its answer announces
// a length or not; refused before the body when the announced length passes that (however many
// digits it has), and ended as soon as a body runs past it.
TEST(DownloadBlob, ABodyIsHeldToTheSizeTheServerGaveWithRoomToSpare) {
    constexpr std::int64_t kVersionSize = std::int64_t{2} << 20;
    const std::uint64_t bound = ApiClient::max_download(kVersionSize);
    ASSERT_GE(bound, 2 * static_cast<std::uint64_t>(kVersionSize));

    HttpTestServer storage;
    const std::string at_bound(static_cast<std::size_t>(bound), 'a');
    storage.on("GET", "/at-bound", ScriptedResponse::text(200, at_bound));
    ScriptedResponse chunked = ScriptedResponse::text(200, std::string(1000, 'c'));
    chunked.chunked = true;
    storage.on("GET", "/chunked", chunked);
    // Announces a length and sends the first zeros of it.
    auto announcing = [](std::uint64_t length) {
        ScriptedResponse response = ScriptedResponse::text(200, std::string(64 << 10, '\0'));
        response.announced_length = length;
        return response;
    };
    storage.on("GET", "/past-bound", announcing(bound + 1));
    storage.on("GET", "/8GiB", announcing(std::uint64_t{8} << 30));
    storage.on("GET", "/19-digits", announcing(9300000000000000000u));
    // Past what 64 bits hold: sent in chunks, the only way to write the header by hand here.
    ScriptedResponse twenty_digits = chunked;
    twenty_digits.headers.emplace_back("Content-Length", "99999999999999999999");
    storage.on("GET", "/20-digits", twenty_digits);
    ScriptedResponse endless = ScriptedResponse::text(200, std::string(std::size_t{64} << 10, 'e'));
    endless.endless = true;
    storage.on("GET", "/endless", endless);
    // In chunks and with a length as well: the HTTP client goes by the chunks.
    ScriptedResponse lying = endless;
    lying.headers.emplace_back("Content-Length", "100000");
    storage.on("GET", "/lying", lying);

    const struct {
        const char* path;
        std::int64_t size_bytes;
        std::size_t received;
    } accepted[] = {
        {"/at-bound", kVersionSize, at_bound.size()},
        // A length other than the size the server gave passes within the room.
        {"/chunked", 10, 1000},
        {"/chunked", 0, 1000},
    };
    for (const auto& c : accepted) {
        RecordingSink sink;
        auto answer = ApiClient::download_blob(storage.url(c.path), c.size_bytes, &sink);
        ASSERT_TRUE(answer) << c.path << ": " << answer.error().message();
        EXPECT_EQ(answer->status, 200) << c.path;
        EXPECT_EQ(sink.received.size(), c.received) << c.path;
    }

    const struct {
        const char* path;
        std::int64_t size_bytes;
        std::uint64_t limit;
        // Refused at its headers: the sink never hears of it.
        bool before_the_body;
    } refused[] = {
        {"/past-bound", kVersionSize, bound, true},
        {"/8GiB", kVersionSize, bound, true},
        {"/19-digits", kVersionSize, bound, true},
        {"/20-digits", kVersionSize, bound, true},
        {"/endless", 1000, ApiClient::max_download(1000), false},
        {"/lying", std::int64_t{1} << 40, 100000, false},
    };
    for (const auto& c : refused) {
        RecordingSink sink;
        auto answer = ApiClient::download_blob(storage.url(c.path), c.size_bytes, &sink);
        ASSERT_FALSE(answer) << c.path;
        EXPECT_EQ(answer.error().message(), "network error: answer too large (more than " +
                                                std::to_string(c.limit) + " bytes) for url (" +
                                                storage.url(c.path) + ")");
        EXPECT_LE(sink.received.size(), c.limit) << c.path;
        if (c.before_the_body) {
            EXPECT_TRUE(sink.announced.empty()) << c.path;
            EXPECT_TRUE(sink.received.empty()) << c.path;
        }
    }
    EXPECT_EQ(ApiClient::max_download(-1), ApiClient::max_download(0));
    EXPECT_GT(ApiClient::max_download(INT64_MAX), std::uint64_t{1} << 62);
}

TEST(DownloadBlob, ASinkThatCannotKeepTheBytesMakesItANetworkError) {
    HttpTestServer storage;
    storage.on("GET", "/blob", ScriptedResponse::text(200, kArchive));
    RecordingSink sink(/*keeps=*/false);
    auto answer = ApiClient::download_blob(storage.url("/blob"), kArchiveSize, &sink);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::Network);
}

TEST(DownloadBlob, ABodyThatBreaksOffIsANetworkError) {
    HttpTestServer storage;
    storage.on("GET", "/blob", breaking_off(200, "ustar"));
    auto answer = ApiClient::download_blob(storage.url("/blob"), kArchiveSize);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::Network);
}

// However long a transfer may take, one slower than the stall rate over its stall window ends,
// before or after its answer's headers, uploads as well as downloads; a slow one above the rate
// goes on. The window is a hundredth of the real one, and so the rate a hundred times faster:
// each trickle is a real one in scale.
TEST(BlobTransfer, AStalledOrTricklingTransferEndsWithItsErrorWhileASlowOneCompletes) {
    static constexpr std::chrono::milliseconds kStall(600);
    ASSERT_EQ(kStall * 100, ApiClient::kStallPeriod);
    HttpTestServer storage;
    // Three times the stall rate, for some three windows.
    const std::string slow_body(40 * http::kStallBelowBytes / 4, 's');
    ScriptedResponse slow = ScriptedResponse::text(200, slow_body);
    slow.trickle = kStall / 12;
    slow.trickle_piece = http::kStallBelowBytes / 4;
    storage.on("GET", "/slow", slow);
    // 1,100 bytes every 50 s, in scale.
    ScriptedResponse trickling = ScriptedResponse::text(200, std::string(1100 * 40, 't'));
    trickling.trickle = kStall * 50 / 60;
    trickling.trickle_piece = 1100;
    storage.on("GET", "/trickling", trickling);
    ScriptedResponse held = ScriptedResponse::text(200, kArchive);
    held.delay = std::chrono::minutes(1);
    storage.on("GET", "/held", held);
    ScriptedResponse stopping = breaking_off(200, "ustar");
    stopping.stall = std::chrono::minutes(1);
    storage.on("GET", "/stopping", stopping);
    test::SilentListener deaf;

    auto download = [&](const char* path) {
        return std::async(std::launch::async, [&storage, path] {
            return ApiClient::download_blob(storage.url(path), kArchiveSize, nullptr, kStall);
        });
    };
    auto slow_answer = download("/slow");
    struct Stalled {
        const char* label;
        std::future<Result<BlobResponse>> transfer;
        std::string message;
    };
    Stalled stalled[] = {
        {"a download held before its answer", download("/held"),
         "network error: transfer stalled for url (" + storage.url("/held") + ")"},
        {"a download stopping mid-body", download("/stopping"), "network error: transfer stalled"},
        {"a download trickling", download("/trickling"), "network error: transfer stalled"},
        {"an upload nobody reads",
         std::async(std::launch::async,
                    [&deaf] {
                        return ApiClient::upload_blob(deaf.url("/k"), std::string(32 << 20, 'x'),
                                                      kStall);
                    }),
         "network error: transfer stalled for url (" + deaf.url("/k") + ")"},
    };
    for (Stalled& c : stalled) {
        auto answer = c.transfer.get();
        ASSERT_FALSE(answer) << c.label;
        EXPECT_EQ(answer.error().message(), c.message) << c.label;
    }

    auto slow_result = slow_answer.get();
    ASSERT_TRUE(slow_result) << slow_result.error().message();
    EXPECT_EQ(slow_result->body, slow_body);
}

}  // namespace
}  // namespace vorn
