/*
 * Runs the commands that talk to the server against a scripted HTTP server and checks the JSON
 * reply, the request sent and the session left behind. Pairing is the central case: the session in
 * memory and the one in the file must agree afterwards, also when a sign-out runs at the same
 * time, and a failed pairing must keep the old one. The fixture calls the command functions
 * directly, while the last test goes through the back end's dispatcher to see that hanging calls
 * do not hold up others.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/session_file.hpp"
#include "backend_fixture.hpp"
#include "commands/api_commands.hpp"
#include "commands/command_args.hpp"
#include "commands/session_commands.hpp"
#include "json/json_writer.hpp"
#include "test_support/files.hpp"
#include "test_support/gate.hpp"
#include "test_support/http_test_server.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::commands {
namespace {

using test::HttpTestServer;
using test::ScriptedResponse;

constexpr const char* kClaimPath = "/api/v1/device-pairings/claim";
// The reply and the saved session take only device id, token, name and email from this record. The
// keys plan and extra have to be passed over without an error.
constexpr const char* kClaimAnswer =
    R"({"user":{"email":"ana@example.org","name":"Ana","plan":"free"},"token":"new-token","label":"Den","device_id":42,"extra":[1]})";
constexpr const char* kPendingPath = "/api/v1/conflicts/pending";
constexpr const char* kUnauthorized = R"({"kind":"unauthorized","message":"unauthorized"})";
constexpr const char* kDecodeFailure =
    R"({"kind":"internal","message":"internal: decode: error decoding response body"})";

// The order of the members matters: the data directory lies in dir_, and state_ needs the address
// of server_. Destruction runs the other way, so the environment variable is restored before dir_
// goes.
class ApiCommands : public ::testing::Test {
protected:
    // The base URL ends in a slash here and the API paths start with one, so joining them must not
    // double it.
    ApiCommands() : state_(server_.base_url() + "/") {
        state_.session_path_value.set(dir_.path() / "session.json");
    }

    // Calls the command on the test's own thread, past the dispatcher. The name has to be the
    // command's own, because argument errors quote it.
    Reply run(CommandFn command, std::string_view name, std::string_view json_text) {
        return command(state_, args_of(name, json_text));
    }

    std::filesystem::path key_file() const {
        return dir_.path() / "data" / "vorn-keys" / "session-token.key";
    }

    TempDir dir_;
    // The token's sealing key goes to the test's own directory.
    ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
    HttpTestServer server_;
    AppState state_;
};

TEST_F(ApiCommands, PairingKeepsTheClaimedSessionInTheFileAndInMemory) {
    server_.on("POST", kClaimPath, ScriptedResponse::json(200, kClaimAnswer));
    Reply reply = run(&pair_device, "pair_device", R"({"label":"Den \"PC\"","code":"123456"})");

    const SavedSession expected{42, "new-token", "Ana", "ana@example.org"};
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(
        reply.json,
        R"({"device_id":42,"token":"new-token","user_name":"Ana","user_email":"ana@example.org"})");
    EXPECT_EQ(state_.session.get(), expected);
    auto stored = load_session(dir_.path() / "session.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, expected);

    // The arguments came as label, code; the body has code first, the platform added and the
    // quotes in the label escaped again. There was no session in memory, so no token could be
    // sent.
    auto request = server_.only_request();
    EXPECT_EQ(request.body,
              R"json({"code":"123456","label":"Den \"PC\"","platform":"desktop (linux)"})json");
    EXPECT_FALSE(request.has_header("authorization"));
}

// The request carries the token still held in memory, and a 201 counts as success just like a 200.
TEST_F(ApiCommands, PairingAgainSendsTheOldTokenAndReplacesTheSession) {
    state_.session.set(SavedSession{1, "old-token", "Old", "old@example.org"});
    server_.on("POST", kClaimPath, ScriptedResponse::json(201, kClaimAnswer));
    Reply reply = run(&pair_device, "pair_device", R"({"code":"1","label":"l"})");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(server_.only_request().header("authorization"), "Bearer old-token");
    EXPECT_EQ(state_.session.get()->token, "new-token");
}

TEST_F(ApiCommands, AFailedPairingKeepsEverythingAsItWas) {
    struct Case {
        ScriptedResponse response;
        std::string expected;
    };
    const SavedSession old{1, "old-token", "Old", "old@example.org"};
    // A status of 200 is not yet a success: the last two cases lack the token or have a string as
    // device_id, and such a record must fail to decode before file or memory is touched.
    for (
        const Case& c : {
            Case{ScriptedResponse::json(401, R"({"detail":"bad code"})"), kUnauthorized},
            Case{ScriptedResponse::text(400, "code expired"),
                 R"({"kind":"api","message":"API error (400): code expired"})"},
            Case{ScriptedResponse::json(
                     200, R"({"device_id":1,"label":"l","user":{"name":"n","email":"e"}})"),
                 kDecodeFailure},
            Case{
                ScriptedResponse::json(
                    200,
                    R"({"device_id":"1","label":"l","token":"t","user":{"name":"n","email":"e"}})"),
                kDecodeFailure},
        }) {
        state_.session.set(old);
        server_.on("POST", kClaimPath, c.response);
        Reply reply = run(&pair_device, "pair_device", R"({"code":"1","label":"l"})");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, c.expected);
        EXPECT_EQ(state_.session.get(), old);
        // The old session was only set in memory, so a file here could only come from the failed
        // pairing.
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session.json"));
    }
}

TEST_F(ApiCommands, PairingAfterTheTokenKeyWasDamagedSucceeds) {
    std::filesystem::create_directories(key_file().parent_path());
    // A regular file with a damaged key does not stop pairing, unlike an entry that is no regular
    // file, as in the next test. The session is loaded back to show that its token can be read
    // again after being saved.
    write_text(key_file(), "short");
    server_.on("POST", kClaimPath, ScriptedResponse::json(200, kClaimAnswer));
    Reply reply = run(&pair_device, "pair_device", R"({"code":"1","label":"l"})");
    ASSERT_TRUE(reply.ok) << reply.json;
    auto stored = load_session(dir_.path() / "session.json");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->token, "new-token");
}

// The claim would spend the code on a session that cannot be kept. A FIFO in the key's place
// would hold pairing for ever, and a link to /dev/zero would be read until memory ran out.
TEST_F(ApiCommands, AnUnreadableTokenKeyStopsPairingBeforeTheCodeIsSent) {
    enum class InPlace { Directory, Fifo, EndlessFile };
    for (const InPlace in_place : {InPlace::Directory, InPlace::Fifo, InPlace::EndlessFile}) {
        SCOPED_TRACE(static_cast<int>(in_place));
        // The round before left its entry in the key's place. This call removes a directory with
        // its contents, a FIFO, or the link to /dev/zero without following it.
        std::filesystem::remove_all(key_file());
        std::filesystem::create_directories(key_file().parent_path());
        if (in_place == InPlace::Directory) std::filesystem::create_directories(key_file() / "in");
        if (in_place == InPlace::Fifo) make_fifo(key_file());
        if (in_place == InPlace::EndlessFile)
            std::filesystem::create_symlink("/dev/zero", key_file());
        // A valid answer stands ready, so an empty request list afterwards means that the command
        // stopped by itself before the claim.
        server_.on("POST", kClaimPath, ScriptedResponse::json(200, kClaimAnswer));
        Reply reply = run(&pair_device, "pair_device", R"({"code":"1","label":"l"})");
        EXPECT_EQ(reply.json,
                  R"({"kind":"vault","message":"token vault error: session encode: token key )" +
                      key_file().string() + R"json(: not a regular file"})json");
        EXPECT_TRUE(server_.requests().empty());
        EXPECT_EQ(state_.session.get(), std::nullopt);
        // symlink_status looks at the entry itself instead of following the link. A regular file
        // here would mean that a new key had been put in its place.
        EXPECT_TRUE(std::filesystem::symlink_status(key_file()).type() !=
                    std::filesystem::file_type::regular);
    }
}

TEST_F(ApiCommands, ASessionThatCannotBeWrittenIsNotTakenIntoMemory) {
    const SavedSession old{1, "old-token", "Old", "old@example.org"};
    state_.session.set(old);
    server_.on("POST", kClaimPath, ScriptedResponse::json(200, kClaimAnswer));
    write_text(dir_.path() / "not-a-dir", "file");
    // The parent of this path is a regular file, so saving fails even though the server accepts
    // the claim. Memory may take the new session only once the file holds it, so the old one has
    // to stay.
    state_.session_path_value.set(dir_.path() / "not-a-dir" / "session.json");

    Reply reply = run(&pair_device, "pair_device", R"({"code":"1","label":"l"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.json.starts_with(R"({"kind":"io",)")) << reply.json;
    EXPECT_EQ(state_.session.get(), old);

    state_.session_path_value.set(std::nullopt);
    reply = run(&pair_device, "pair_device", R"({"code":"1","label":"l"})");
    EXPECT_EQ(reply.json,
              R"({"kind":"internal","message":"internal: session path not initialized"})");
    EXPECT_EQ(state_.session.get(), old);
}

// The two change file and memory one after the other; whatever order they end in, the session
// in memory is the one in the file, or both are gone. Each round starts the sign-out a little
// later, so that it meets the pairing at another point of its way.
TEST_F(ApiCommands, SignOutRacingAPairingNeverLeavesMemoryAndFileApart) {
    server_.on("POST", kClaimPath, ScriptedResponse::json(200, kClaimAnswer));
    const auto file = dir_.path() / "session.json";
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Memory is reset each round, but the file stays as the round before left it. The two may
        // differ at the start; only their state after both commands have ended counts.
        state_.session.set(SavedSession{1, "old-token", "Old", "old@example.org"});
        Reply paired;
        Reply signed_out;
        // Both threads leave the latch together, and the sign-out then sleeps for 100 * round
        // microseconds, from 0 up to 5900 in the last round.
        std::latch start(2);
        std::thread pairing([&] {
            start.arrive_and_wait();
            paired = run(&pair_device, "pair_device", R"({"code":"1","label":"l"})");
        });
        std::thread signing_out([&] {
            start.arrive_and_wait();
            std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
            signed_out = run(&sign_out, "sign_out", "{}");
        });
        pairing.join();
        signing_out.join();
        ASSERT_TRUE(paired.ok && signed_out.ok) << paired.json << signed_out.json;
        // With the file gone, loading still succeeds and yields an empty optional, which equals
        // the empty session in memory when the sign-out came last.
        auto stored = load_session(file);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, state_.session.get());
    }
}

// The first fault in the command's own argument order is the one reported: with {} the answer
// names code and says nothing of label. Values are not converted, so both 7.5 and the string "7"
// are refused where an i64 is expected.
TEST_F(ApiCommands, ArgumentsAreRejectedInTableOrderBeforeAnythingIsSent) {
    struct Case {
        CommandFn command;
        std::string name;
        std::string args;
        std::string expected;
    };
    for (
        const Case& c : {
            Case{&pair_device, "pair_device", R"({})",
                 "invalid args `code` for command `pair_device`: command pair_device missing "
                 "required key code"},
            Case{&pair_device, "pair_device", R"({"code":"1","label":5})",
                 "invalid args `label` for command `pair_device`: invalid type: integer `5`, "
                 "expected a string"},
            Case{&match_game, "match_game", R"({"filename":7,"platform":"cemu"})",
                 "invalid args `filename` for command `match_game`: invalid type: integer `7`, "
                 "expected a string"},
            Case{&match_game, "match_game", R"({"filename":"f","platform":null})",
                 "invalid args `platform` for command `match_game`: invalid type: null, expected a "
                 "string"},
            Case{&resolve_conflict, "resolve_conflict", R"({"body":[1,"a","b"]})",
                 "invalid args `slotId` for command `resolve_conflict`: command resolve_conflict "
                 "missing required key slotId"},
            Case{&resolve_conflict, "resolve_conflict", R"({"slotId":7.5,"body":[1,"a","b"]})",
                 "invalid args `slotId` for command `resolve_conflict`: invalid type: floating "
                 "point `7.5`, expected i64"},
            Case{&resolve_conflict, "resolve_conflict", R"({"slotId":"7","body":[1,"a","b"]})",
                 "invalid args `slotId` for command `resolve_conflict`: invalid type: string "
                 "\"7\", expected i64"},
            Case{&resolve_conflict, "resolve_conflict", R"({"slotId":7,"body":"x"})",
                 "invalid args `body` for command `resolve_conflict`: invalid type: string \"x\", "
                 "expected struct ResolveConflictRequest"},
            Case{
                &resolve_conflict, "resolve_conflict",
                R"({"slotId":7,"body":{"winner_version_id":"5","losing_branch_name":"a","rename_losing_branch_to":"b"}})",
                "invalid args `body` for command `resolve_conflict`: invalid type: string \"5\", "
                "expected i64"},
        }) {
        Reply reply = run(c.command, c.name, c.args);
        EXPECT_FALSE(reply.ok);
        // A rejected argument is answered with a bare JSON string, not with the object of kind and
        // message that a failing command returns.
        EXPECT_EQ(reply.json, json::quote(c.expected));
    }
    EXPECT_TRUE(server_.requests().empty());
}

// The server's text is not passed on as it is. It is read into a record and written again, which
// fixes the key order, drops x and y and shows the absent cover_url as null. An empty filename is
// a valid argument and is sent unchanged.
TEST_F(ApiCommands, MatchGameAnswersTheServersRecordWrittenAgain) {
    server_.on(
        "POST", "/api/v1/games/match",
        ScriptedResponse::json(
            200,
            R"({"game":{"title":"T","id":3,"slug":"s","platform_label":"P","x":1},"y":2,"source":"exact"})"));
    Reply reply = run(&match_game, "match_game", R"({"platform":"cemu","filename":""})");
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(
        reply.json,
        R"({"source":"exact","game":{"id":3,"slug":"s","title":"T","platform_label":"P","cover_url":null}})");
    auto request = server_.only_request();
    EXPECT_EQ(request.body, R"({"filename":"","platform":"cemu"})");
    EXPECT_FALSE(request.has_header("authorization"));
}

TEST_F(ApiCommands, ConflictCommandsAnswerTheRecordOrTheError) {
    struct Case {
        ScriptedResponse response;
        std::string expected;
    };
    for (const Case& c : {
             Case{ScriptedResponse::json(200, R"({"conflicts":[],"total":7})"),
                  R"({"total":7,"conflicts":[]})"},
             Case{ScriptedResponse::json(401, ""), kUnauthorized},
             Case{ScriptedResponse::text(403, "forbidden"),
                  R"({"kind":"api","message":"API error (403): forbidden"})"},
             Case{ScriptedResponse::text(500, "boom"),
                  R"({"kind":"api","message":"API error (500): boom"})"},
             Case{ScriptedResponse::json(204, ""), kDecodeFailure},
             Case{ScriptedResponse::json(200, ""), kDecodeFailure},
         }) {
        server_.on("GET", kPendingPath, c.response);
        Reply reply = run(&pending_conflicts, "pending_conflicts", "{}");
        // Only the expected record begins with total, so the expected text also tells whether the
        // reply should be ok. A 204 and an empty 200 count as failures, because this command has
        // to answer with a record.
        EXPECT_EQ(reply.ok, c.expected.starts_with(R"({"total")"));
        EXPECT_EQ(reply.json, c.expected);
    }
    EXPECT_EQ(state_.session.get(), std::nullopt);
}

TEST_F(ApiCommands, ResolveSendsOnlyTheThreeKeysInOrderToTheSlotsPath) {
    const std::string resolve_path = "/api/v1/slots/-3/conflicts/resolve";
    server_.on("POST", resolve_path,
               ScriptedResponse::json(200, R"({"head_version_id":11,"slot_id":-3,"n":0})"));
    state_.session.set(SavedSession{1, "tok", "n", "e"});
    // The body may be an object or an array in the order winner, losing branch, new name, and both
    // forms must send the same request. The unknown keys page_only and extra are left out, while
    // the empty new name is still sent.
    for (
        const char* args :
        {R"({"slotId":-3,"body":{"rename_losing_branch_to":"","page_only":1,"losing_branch_name":"b","winner_version_id":11},"extra":true})",
         R"({"slotId":-3,"body":[11,"b",""]})"}) {
        Reply reply = run(&resolve_conflict, "resolve_conflict", args);
        ASSERT_TRUE(reply.ok) << reply.json;
        EXPECT_EQ(reply.json, R"({"slot_id":-3,"head_version_id":11})");
    }
    for (const auto& request : server_.requests()) {
        EXPECT_EQ(request.target, resolve_path);
        EXPECT_EQ(request.header("authorization"), "Bearer tok");
        EXPECT_EQ(
            request.body,
            R"({"winner_version_id":11,"losing_branch_name":"b","rename_losing_branch_to":""})");
    }
    // The loop above would pass on an empty list, so the count makes sure that both requests
    // arrived.
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ApiCommands, AServerThatCannotBeReachedIsANetworkError) {
    // An empty base URL gives the request neither scheme nor host, so it fails while being built,
    // and this too is reported as a network error.
    state_.base_url.set("");
    Reply reply = run(&pending_conflicts, "pending_conflicts", "{}");
    EXPECT_EQ(reply.json, R"({"kind":"network","message":"network error: builder error"})");
}

// Through the dispatcher, as the page calls: server calls that hang must not hold back a
// command that only reads local state.
TEST(ApiCommandsInFlight, QuickCommandsAnswerWhileSixteenServerCallsHang) {
    // Declared before the server and the back end so that it outlives both, whose threads may
    // still be waiting in it while they shut down.
    test::Gate server_holds;
    HttpTestServer server;
    server.on("GET", kPendingPath, [&](const test::RecordedRequest&) {
        server_holds.pass();
        return ScriptedResponse::json(200, R"({"conflicts":[],"total":0})");
    });
    Backend backend;
    ASSERT_TRUE(backend.start());
    backend.state().base_url.set(server.base_url());
    // Released before the back end waits for its calls to end, even when a check fails.
    const std::unique_ptr<test::Gate, void (*)(test::Gate*)> release_at_end(
        &server_holds, [](test::Gate* gate) { gate->release(); });

    constexpr int kHanging = 16;
    std::vector<std::future<Reply>> hanging;
    for (int i = 0; i < kHanging; ++i)
        hanging.push_back(backend.send("pending_conflicts"));
    // All 16 requests have to be held in the server at the same time, so a back end that ran fewer
    // calls side by side would already fail here.
    ASSERT_TRUE(server_holds.wait_for_arrivals(kHanging));

    auto url = backend.send("current_base_url");
    auto folders = backend.send("list_folders");
    ASSERT_EQ(url.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(folders.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(url.get(), value(json::quote(server.base_url())));
    EXPECT_EQ(folders.get(), value("[]"));
    // Waiting for zero seconds only asks for the state. The calls must still be open, or the quick
    // answers would prove nothing.
    for (auto& call : hanging)
        EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Opened here so that the 16 answers can be checked too; release_at_end calls release once
    // more when the scope ends.
    server_holds.release();
    for (auto& call : hanging)
        EXPECT_EQ(call.get(), value(R"({"total":0,"conflicts":[]})"));
}

}  // namespace
}  // namespace vorn::commands
