// Two PCs, each a harness process with its own data directory and emulator folder, keep one
// title in step through one reference server.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_server/fake_server.hpp"
#include "harness/harness_process.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

using Json = nlohmann::json;
using Files = std::map<std::string, std::string>;

// The title id in two forms that must stay equal: the number goes into the save's ExtraData0, the
// text names the folder under games and is the display name expected for an unnamed title.
constexpr std::uint64_t kTitleId = 0x0100000000001000;
constexpr const char* kTitleIdText = "0100000000001000";

// One PC under test: a temporary directory, a harness process working in it, and the id of the
// folder it has registered. After the constructor the PC is paired and its emulator folder added,
// so a test need only write saves and sync.
class Pc {
public:
    // The base URL is set before pairing, because pairing needs the server it points to. The
    // emulator tree is complete before add_folder is called on it.
    Pc(const std::string& label, fake_server::FakeServer& server, bool named = true)
        : process_(dir_.path() / "data", dir_.path() / "user") {
        const std::filesystem::path save_dir =
            emulator() / "bis" / "user" / "save" / "0000000000000001";
        std::filesystem::create_directories(save_dir / "0");
        std::string extra_data(8, '\0');
        // The id is stored with its lowest byte first: 0x0100000000001000 becomes 00 10 00 00 00
        // 00 00 01. Shifting makes this order independent of the host's own byte order.
        for (std::size_t i = 0; i < 8; ++i)
            extra_data[i] = char((kTitleId >> (8 * i)) & 0xff);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the harness is asked to look at the folder.
        std::ofstream(save_dir / "ExtraData0", std::ios::binary) << extra_data;
        // With this file the title is shown as "Star Trail"; without it the display name is the id
        // text, which the unmatched test relies on.
        if (named) {
            const auto gui = emulator() / "games" / kTitleIdText / "gui";
            std::filesystem::create_directories(gui);
            std::ofstream(gui / "metadata.json") << R"({"title":"Star Trail"})";
        }
        ok("set_base_url", {{"url", server.base_url()}});
        const std::string code = server.service().add_pairing_code(std::nullopt);
        ok("pair_device", {{"code", code}, {"label", label}});
        folder_id_ = ok(
            "add_folder",
            {{"path", emulator().string()}, {"label", "Ryujinx"}, {"platform", "ryujinx"}})["id"];
    }

    std::filesystem::path emulator() const { return dir_.path() / "Ryujinx"; }
    std::filesystem::path saves() const {
        return emulator() / "bis" / "user" / "save" / "0000000000000001" / "0";
    }

    // The harness's answer line: {"id","ok","value"} or {"id","ok","error"}.
    Json call(const std::string& cmd, const Json& args) {
        // Request ids count up from 1 within one PC.
        const Json request = {{"id", ++calls_}, {"cmd", cmd}, {"args", args}};
        return Json::parse(process_.call(request.dump()));
    }
    // A refused command is a non-fatal failure, since a fatal assertion cannot be used in a
    // function that returns a value. The test then goes on with null, which operator[] yields for
    // the missing "value". Use call() where a refusal is expected.
    Json ok(const std::string& cmd, const Json& args) {
        Json answer = call(cmd, args);
        EXPECT_TRUE(answer["ok"]) << cmd << ": " << answer.dump();
        return answer["value"];
    }

    // The list is fetched anew on each call, so a sync is given the title as the harness sees it
    // after the latest write_saves. An empty list fails the test and yields null instead of
    // indexing past the end.
    Json title() {
        Json titles = ok("list_titles", {{"path", emulator().string()}, {"platform", "ryujinx"}});
        EXPECT_EQ(titles.size(), 1u);
        return titles.empty() ? Json() : titles[0];
    }
    Json sync() { return ok("sync_title", {{"folderId", folder_id_}, {"title", title()}}); }
    Json sync_with(const Json& slot) {
        return ok("sync_title_with_slot",
                  {{"folderId", folder_id_}, {"title", title()}, {"slot", slot}});
    }

    // Replaces the whole save, so a file missing from the map is gone afterwards. The folder
    // itself is recreated only through a file's parent path: an empty map leaves no folder, and
    // saved_files() would then throw.
    void write_saves(const Files& files) {
        std::filesystem::remove_all(saves());
        for (const auto& [name, content] : files) {
            std::filesystem::create_directories((saves() / name).parent_path());
            std::ofstream(saves() / name, std::ios::binary) << content;
        }
    }
    // Keys are paths relative to the save folder, as write_saves() takes them, so the two maps can
    // be compared directly. Directories are skipped, so an empty one does not show up in a
    // comparison.
    Files saved_files() const {
        Files files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(saves())) {
            if (!entry.is_regular_file()) continue;
            std::string content(std::filesystem::file_size(entry.path()), '\0');
            std::ifstream(entry.path(), std::ios::binary)
                .read(content.data(), static_cast<std::streamsize>(content.size()));
            files[entry.path().lexically_relative(saves()).string()] = content;
        }
        return files;
    }

private:
    // Must stay declared before process_, whose constructor uses its path. Members are destroyed
    // in reverse order, so the directory also outlasts the process object.
    TempDir dir_;
    HarnessProcess process_;
    std::int64_t folder_id_ = 0;
    int calls_ = 0;
};

// Each test gets its own server, so games, slots and faults do not carry over. A fatal failure in
// SetUp makes gtest skip the test body.
class TwoPcSync : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    fake_server::FakeServer server;
};

TEST_F(TwoPcSync, TwoPcsCommitPullAndSettleAConflict) {
    Pc a("pc-a", server);
    Pc b("pc-b", server);

    a.write_saves({{"slot1.sav", "A1"}});
    const Json first = a.sync();
    EXPECT_EQ(first["kind"], "committed");
    EXPECT_EQ(first["display_name"], "Star Trail");
    EXPECT_EQ(first["slot_name"], "Main");

    // Clearing the log makes the count below cover one sync alone: finding nothing to do costs a
    // single request.
    server.clear_requests();
    EXPECT_EQ(a.sync(), Json({{"kind", "up_to_date"}, {"display_name", "Star Trail"}}));
    EXPECT_EQ(server.requests().size(), 1u);

    // B has never synced, but its files equal the server's newest version, so there is nothing to
    // commit and no conflict.
    b.write_saves({{"slot1.sav", "A1"}});
    EXPECT_EQ(b.sync()["kind"], "up_to_date");

    // The nested file checks that a pull also creates subfolders, not just files at the top.
    const Files from_b = {{"slot1.sav", "B2"}, {"sub/extra.sav", "more"}};
    b.write_saves(from_b);
    const Json b_commit = b.sync();
    EXPECT_EQ(b_commit["kind"], "committed");

    const Json pulled = a.sync();
    EXPECT_EQ(pulled["kind"], "pulled");
    EXPECT_EQ(pulled["version_id"], b_commit["version_id"]);
    EXPECT_EQ(a.saved_files(), from_b);

    a.write_saves({{"slot1.sav", "A3"}});
    EXPECT_EQ(a.sync()["kind"], "committed");
    // B last synced at B2, while A has since committed A3. B3 therefore starts from an older
    // version and becomes a conflict on a branch of its own instead of the new head.
    b.write_saves({{"slot1.sav", "B3"}});
    const Json conflict = b.sync();
    ASSERT_EQ(conflict["kind"], "conflict");
    ASSERT_TRUE(conflict["branch_name"].is_string());

    const Json pending = a.ok("pending_conflicts", Json::object());
    ASSERT_EQ(pending["total"], 1);
    const Json& entry = pending["conflicts"][0];
    EXPECT_EQ(entry["branch_name"], conflict["branch_name"]);
    EXPECT_EQ(entry["slot"]["name"], "Main");
    EXPECT_EQ(entry["tip"]["device"]["label"], "pc-b");

    // B's branch tip is chosen as the winner, so the head becomes the version holding B3. That is
    // why A has to pull next, while B, which already holds those bytes, is up to date.
    const Json resolved = a.ok("resolve_conflict", {{"slotId", entry["slot"]["id"]},
                                                    {"body",
                                                     {{"winner_version_id", entry["tip"]["id"]},
                                                      {"losing_branch_name", entry["branch_name"]},
                                                      {"rename_losing_branch_to", "kept-b"}}}});
    EXPECT_EQ(resolved["head_version_id"], entry["tip"]["id"]);
    EXPECT_EQ(a.ok("pending_conflicts", Json::object())["total"], 0);

    EXPECT_EQ(a.sync()["kind"], "pulled");
    EXPECT_EQ(a.saved_files(), Files({{"slot1.sav", "B3"}}));
    EXPECT_EQ(b.sync()["kind"], "up_to_date");
}

TEST_F(TwoPcSync, AGameWithTwoSlotsAsksOnceAndRemembersTheChoice) {
    // The game is seeded with the same title id before the PC syncs, so the title matches a game
    // that already has two slots.
    const auto game = server.service().add_game("Seeded", "ryujinx", {kTitleIdText});
    server.service().add_slot(game, "Main");
    server.service().add_slot(game, "Speedrun");
    Pc a("pc-a", server);
    a.write_saves({{"slot1.sav", "A1"}});

    const Json asked = a.sync();
    ASSERT_EQ(asked["kind"], "need_slot_choice");
    EXPECT_EQ(asked["game_title"], "Seeded");
    ASSERT_EQ(asked["slots"].size(), 2u);

    // The second slot is picked so that falling back to the first would be noticed. The plain sync
    // afterwards names no slot, and getting up_to_date instead of another question shows that the
    // choice was kept.
    const Json committed = a.sync_with(asked["slots"][1]);
    EXPECT_EQ(committed["kind"], "committed");
    EXPECT_EQ(committed["slot_name"], "Speedrun");
    EXPECT_EQ(a.sync(), Json({{"kind", "up_to_date"}, {"display_name", "Seeded"}}));
}

TEST_F(TwoPcSync, AnUnnamedTitleTheServerDoesNotKnowIsUnmatched) {
    Pc a("pc-a", server, /*named=*/false);
    a.write_saves({{"slot1.sav", "A1"}});
    EXPECT_EQ(a.sync(), Json({{"kind", "unmatched"}, {"display_name", kTitleIdText}}));
}

TEST_F(TwoPcSync, ARefusedTokenMidSyncIsTheUnauthorizedError) {
    Pc a("pc-a", server);
    a.write_saves({{"slot1.sav", "A1"}});
    ASSERT_EQ(a.sync()["kind"], "committed");
    a.write_saves({{"slot1.sav", "A2"}});
    // Added after the first commit, so that the changed save reaches the prepare request and is
    // refused there.
    server.add_fault(fake_server::status_fault("POST", "/api/v1/slots/*/versions/prepare", 401));

    // Goes through call() because the answer is meant to be a refusal. The token error fails the
    // whole command, unlike the hash mismatch in the next test, which arrives as a "failed" result
    // inside an ok answer.
    const Json answer = a.call("sync_title", {{"folderId", 1}, {"title", a.title()}});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], Json({{"kind", "unauthorized"}, {"message", "unauthorized"}}));
}

TEST_F(TwoPcSync, ADownloadThatFailsItsHashChangesNothingOnDisk) {
    Pc a("pc-a", server);
    Pc b("pc-b", server);
    a.write_saves({{"slot1.sav", "A1"}});
    ASSERT_EQ(a.sync()["kind"], "committed");
    b.write_saves({{"slot1.sav", "A1"}});
    ASSERT_EQ(b.sync()["kind"], "up_to_date");
    b.write_saves({{"slot1.sav", "B2"}});
    ASSERT_EQ(b.sync()["kind"], "committed");

    // Spoils the bytes of one download. The later sync gets through without the fault being
    // removed, so it is used up by the first attempt.
    server.add_fault(
        fake_server::body_fault("GET", "/storage/*", fake_server::BodyFault::CorruptBytes));
    EXPECT_EQ(a.sync(), Json({{"kind", "failed"},
                              {"display_name", "Star Trail"},
                              {"message", "internal: downloaded bytes hash mismatch"}}));
    EXPECT_EQ(a.saved_files(), Files({{"slot1.sav", "A1"}}));

    // The failed attempt must not have recorded B2 as synced, or this retry would find nothing to
    // pull.
    EXPECT_EQ(a.sync()["kind"], "pulled");
    EXPECT_EQ(a.saved_files(), Files({{"slot1.sav", "B2"}}));
}

}  // namespace
}  // namespace vorn
