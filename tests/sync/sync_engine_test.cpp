/*
 * Runs whole syncs of one title against a fake server and checks the answer, the requests sent,
 * the save on disk and the stored record. Typically a test writes a save and syncs it, which
 * leaves a record, then changes the disk, the server or both, perhaps plants a fault in the
 * server, and syncs again. Tests of interrupted pulls call the unpacking directly, with the
 * journal folder and key that a sync uses, so the next sync finds that journal and has to recover
 * from it. Requests are cleared before a step whose own traffic is to be judged.
 */
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "archive/archive_fixtures.hpp"
#include "sync/game_resolution.hpp"
#include "sync/pull_journal.hpp"
#include "sync/sync_engine.hpp"
#include "sync/sync_record.hpp"
#include "sync_fixture.hpp"
#include "test_support/http_test_server.hpp"
#include "test_support/read_denial.hpp"
#include "test_support/unpack_as_found.hpp"

namespace vorn::testing {
namespace {

using fake_server::body_fault;
using fake_server::BodyFault;
using fake_server::Fault;
using fake_server::status_fault;
using Json = nlohmann::json;

// The server's real answer is parsed, edited and written out again, so whatever the edit does not
// touch stays as the server made it. The edit runs when the request is answered: anything it
// captures by reference must live until then.
Fault rewrite_json(std::string method, std::string path, std::function<void(Json&)> edit) {
    Fault fault = body_fault(std::move(method), std::move(path), BodyFault::None);
    fault.rewrite_body = [edit = std::move(edit)](std::string body) {
        Json value = Json::parse(body);
        edit(value);
        return value.dump();
    };
    return fault;
}

// Spells out the exact text, order of fields included. Names go in unescaped, so they must hold no
// quotes or backslashes.
std::string committed(std::string_view name, std::string_view slot, std::int64_t version) {
    return R"({"kind":"committed","display_name":")" + std::string(name) + R"(","slot_name":")" +
           std::string(slot) + R"(","version_id":)" + std::to_string(version) + "}";
}

// The message goes through Json to be escaped, as it may carry text from a server or a path; the
// name is put in as it is.
std::string failed(std::string_view name, std::string_view message) {
    return R"({"kind":"failed","display_name":")" + std::string(name) + R"(","message":)" +
           Json(message).dump() + "}";
}

// Larger than the memory and swap of this machine, whatever it has.
std::uintmax_t more_than_memory() {
    // Zeroed first, so that a failed call leaves 0 and the result falls back to the 40 GiB below.
    struct sysinfo info {};
    ::sysinfo(&info);
    // The kernel counts in units of mem_unit bytes. The sum is made in the wide type, so it does
    // not overflow on the way.
    const std::uintmax_t memory = (std::uintmax_t{info.totalram} + info.totalswap) * info.mem_unit;
    // With 16 GiB of memory and 8 GiB of swap this gives 48 GiB; a small machine gets 40 GiB.
    return std::max<std::uintmax_t>(std::uintmax_t{40} << 30, 2 * memory);
}

// Adds ways to leave a pull half done, or done but not recorded, without killing a process: hooks
// in the unpack options stop it at the wanted point.
class SyncEngine : public SyncFixture {
protected:
    // Pulls the version `head` over the title's save as a sync does, stopped as a kill would
    // stop it before its step `stop`.
    void stop_a_pull_of(std::int64_t head, std::size_t stop) {
        // The save is packed first because the unpacking is handed what the packing saw of it.
        auto packed = pack_hashed_folder_archive(title.subtree_path);
        ASSERT_TRUE(packed);
        UnpackOptions options;
        options.journal_folder = dir.path() / "data" / "pulls";
        // Folder and key must be those a sync of this title uses, or the next sync would not find
        // this journal.
        options.journal_key = pull_journal_key(folder.id, title.title_id);
        options.before_step = [stop](const PassStepView& step) {
            // Steps below `stop` are carried out and `stop` itself is not: with 1, step 0 alone is
            // done.
            return step.index == stop ? StepTurn{StepTurn::Do::StopAsKilled} : StepTurn{};
        };
        ASSERT_FALSE(unpack_archive_mirror(bytes_of(server.service().version(head)->bytes),
                                           title.subtree_path, packed->seen, options));
    }

    // The save holding `mine`, synced, then a pull of another PC's `theirs` over it stopped as a
    // kill would before its step `stop`; the record as the sync of `mine` left it.
    std::optional<LocalFileRecord> synced_then_a_pull_stopped(const Tree& mine, const Tree& theirs,
                                                              std::size_t stop) {
        for (const auto& [name, content] : mine)
            write_save(name, content);
        // EXPECT and not ASSERT, since this function returns a value.
        EXPECT_TRUE(sync());
        const auto head = other_pc_commits(theirs);
        // Read before the pull starts, so a test can show that the stopped pull left the record
        // alone.
        auto before = record();
        stop_a_pull_of(head, stop);
        return before;
    }

    // Pulls the slot's head of `theirs` as a sync does, up to its record, which the store
    // refuses.
    void finish_a_pull_unrecorded(const Tree& theirs) {
        const auto head = other_pc_commits(theirs);
        const std::string bytes = server.service().version(head)->bytes;
        auto packed = pack_hashed_folder_archive(title.subtree_path);
        ASSERT_TRUE(packed);
        // The title must have been synced before: its record, game and slot are used here without
        // a check.
        const auto before = *record();
        const ResolvedGame game{before.game_title.value_or(""), before.match_source.value_or(""),
                                *before.game_id};
        UnpackOptions options;
        options.journal_folder = dir.path() / "data" / "pulls";
        options.journal_key = pull_journal_key(folder.id, title.title_id);
        // The note carries the record the pull would have stored. It stays with the journal, and
        // from it the next sync can store the record.
        options.finished_note = pull_record_note(
            slot_record(folder, title, game, *before.slot_id, hash_of(bytes), head));
        // Called when the steps are taken. Its error makes the unpacking report failure although
        // the new files are in place.
        options.when_finished = [] { return Result<void>(fail(AppError::db("disk I/O error"))); };
        ASSERT_FALSE(
            unpack_archive_mirror(bytes_of(bytes), title.subtree_path, packed->seen, options));
        // Makes sure of the state the callers rely on: the files are the new ones, the record is
        // still the old one.
        ASSERT_EQ(tree_without_temporary_names(title.subtree_path), theirs);
        ASSERT_EQ(record(), before);
    }

    // Another PC commits a head of the title's slot holding these files ("name/": a directory).
    std::int64_t other_pc_commits(const Tree& files) {
        TempDir other;
        write_tree(other.path(), files);
        // The slot comes from the title's record, so the title must have been synced or given a
        // record with a slot first. The folder is needed just until it is packed.
        return server.service().add_version(*record()->slot_id, archive_of(other.path()), "x");
    }
};

TEST_F(SyncEngine, AFirstSyncCreatesTheGameAndAMainSlotAndCommitsWithoutParent) {
    // An ideographic space in front and a no-break space behind: both are trimmed, not only ASCII
    // blanks.
    title.human_name = "\u3000 Star Trail\u00a0";
    write_save("slot1.sav", "first save");

    auto outcome = sync();
    ASSERT_TRUE(outcome);
    const auto game = server.service().game_ids().at(0);
    const auto slot = slots_of(game).at(0);
    ASSERT_TRUE(slot.head_version_id);
    EXPECT_EQ(outcome->to_json(), committed("Star Trail", "Main", *slot.head_version_id));
    EXPECT_EQ(slot.name, "Main");
    EXPECT_EQ(server.service().version(*slot.head_version_id)->bytes,
              archive_of(title.subtree_path));

    // The match is asked with the title id as file name, not with the human name.
    EXPECT_EQ(Json::parse(requests("POST", "/games/match").at(0).body),
              Json({{"filename", "0100000000001000"}, {"platform", "ryujinx"}}));
    // requests() looks for the text within the path, so the match request is hit 0 and the
    // creation hit 1.
    EXPECT_EQ(requests("POST", "/api/v1/games").at(1).body,  // after the match
              R"({"platform":"ryujinx","title":"Star Trail","try_igdb_cover":true})");
    EXPECT_EQ(requests("POST", "/slots").at(0).body, R"({"name":"Main"})");
    const std::string size = std::to_string(archive_of(title.subtree_path).size());
    // Compared as text, which shows that a first version leaves the parent out altogether instead
    // of sending null.
    EXPECT_EQ(requests("POST", "/versions/prepare").at(0).body,
              R"({"content_sha256":")" + save_hash() + R"(","size_bytes":)" + size + "}");
    EXPECT_EQ(requests("PUT", "/storage/").size(), 1u);
    EXPECT_EQ(requests("POST", "/versions/commit").at(0).body,
              R"({"content_sha256":")" + save_hash() + R"(","size_bytes":)" + size +
                  R"(,"device_id":)" + std::to_string(device.id) +
                  R"(,"source_filename":"0100000000001000"})");

    const auto stored = record();
    // The record must now hold all that the next sync needs to decide without asking more: hash,
    // game, slot and head.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->display_name, "Star Trail");
    EXPECT_EQ(stored->last_content_hash, save_hash());
    EXPECT_TRUE(stored->last_synced_at_epoch_ms.value_or(0) > 0);
    EXPECT_EQ(stored->slot_id, slot.id);
    EXPECT_EQ(stored->game_id, game);
    EXPECT_EQ(stored->game_title, "Star Trail");
    // Marks a game that the sync created itself; one found by the match gets the source the server
    // named, such as "filename".
    EXPECT_EQ(stored->match_source, "ryujinx-auto");
    EXPECT_EQ(stored->last_known_slot_head_version_id, slot.head_version_id);
}

TEST_F(SyncEngine, AnUnchangedSecondSyncIsUpToDateAfterOneRequest) {
    write_save("slot1.sav", "first save");
    ASSERT_TRUE(sync());
    // Drops the first sync's requests, so the count below is the second one's alone.
    server.clear_requests();

    EXPECT_EQ(sync_json(), R"({"kind":"up_to_date","display_name":"Star Trail"})");
    // Game and slot are known from the record, so a single GET tells that the head has not moved.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST_F(SyncEngine, ASlotHeadWithTheSameContentIsUpToDateWithoutARecord) {
    write_save("slot1.sav", "shared save");
    const auto game = seed_game("Seeded Title", {"Main"});
    const auto slot = slots_of(game).at(0).id;
    // The head holds the very bytes this save packs to, but this PC has no record of it.
    const auto head = server.service().add_version(slot, archive_of(title.subtree_path), "x");

    EXPECT_EQ(sync_json(), R"({"kind":"up_to_date","display_name":"Seeded Title"})");
    const auto stored = record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->slot_id, slot);
    EXPECT_EQ(stored->last_known_slot_head_version_id, head);
    EXPECT_EQ(stored->match_source, "filename");
    // The hash in the list of slots settles it: nothing is prepared, committed or downloaded.
    EXPECT_TRUE(requests("", "/versions/").empty());
}

TEST_F(SyncEngine, TheRememberedSlotWinsThenASingleSlotThenTheUserChooses) {
    struct Case {
        const char* title_id;
        int slot_count;
        int remembered;  // index of the remembered slot; -1 a slot the server no longer lists
        int chosen;      // index of the slot used; -1 need_slot_choice
    };
    const Case cases[] = {
        {"0100000000002001", 1, -1, 0},
        {"0100000000002002", 3, 1, 1},
        {"0100000000002003", 3, -1, -1},
    };
    // Another title id per round gives each case a record of its own, and as the content is the id
    // too, no archive is already on the server from an earlier round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title_id);
        title.title_id = c.title_id;
        write_save("slot.sav", c.title_id);
        std::vector<std::string> names;
        for (int i = 0; i < c.slot_count; ++i)
            names.push_back("Slot " + std::to_string(i));
        const auto game = seed_game("Game", names);
        const auto slots = slots_of(game);
        LocalFileUpsert remembered = bare_record("Game");
        // 999999 stands for a slot that was removed: it must not be used, and the choice falls
        // back to the number of slots.
        remembered.slot_id = c.remembered < 0 ? 999999 : slots[std::size_t(c.remembered)].id;
        remember(remembered);
        const auto before = record();
        server.clear_requests();

        auto outcome = sync();
        ASSERT_TRUE(outcome);
        if (c.chosen >= 0) {
            const auto& slot = slots[std::size_t(c.chosen)];
            EXPECT_EQ(outcome->kind(), "committed");
            EXPECT_EQ(record()->slot_id, slot.id);
            // Two posts to the chosen slot: prepare and commit.
            EXPECT_EQ(requests("POST", "/slots/" + std::to_string(slot.id)).size(), 2u);
            continue;
        }
        Json expected = {{"kind", "need_slot_choice"},
                         {"display_name", "Game"},
                         {"game_id", game},
                         {"game_title", "Game"},
                         {"slots", Json::array()}};
        for (const auto& slot : slots) {
            // Slots without a version are listed with explicit nulls, not with the fields left
            // out.
            expected["slots"].push_back({{"id", slot.id},
                                         {"name", slot.name},
                                         {"head_version_id", nullptr},
                                         {"head_content_sha256", nullptr},
                                         {"head_source_filename", nullptr}});
        }
        EXPECT_EQ(Json::parse(outcome->to_json()), expected);
        // While the choice is open the record stays as it was, and nothing has gone to any slot.
        EXPECT_EQ(record(), before);
        EXPECT_TRUE(requests("", "/versions/").empty());
    }
}

TEST_F(SyncEngine, AnUnchangedSaveUnderAMovedHeadIsPulledAndMirrored) {
    write_save("old.sav", "mine");
    ASSERT_TRUE(sync());
    const auto slot = *record()->slot_id;

    TempDir other;
    std::filesystem::create_directories(other.path() / "sub");
    std::ofstream(other.path() / "new.sav", std::ios::binary) << "theirs";
    std::ofstream(other.path() / "sub" / "deep.sav", std::ios::binary) << "deeper";
    const std::string theirs = archive_of(other.path());
    // The record's hash still fits the save while the head has moved: only the server's side
    // changed, so a pull loses nothing.
    const auto head = server.service().add_version(slot, theirs, "0100000000001000");

    EXPECT_EQ(sync_json(), R"({"kind":"pulled","display_name":"Star Trail","slot_name":"Main",)"
                           R"("version_id":)" +
                               std::to_string(head) + "}");
    // Mirrored, not merged: old.sav must be gone and the nested folder there.
    EXPECT_EQ(tree_of(title.subtree_path), tree_of(other.path()));
    EXPECT_EQ(record()->last_content_hash, hash_of(theirs));
    EXPECT_EQ(record()->last_known_slot_head_version_id, head);
    server.clear_requests();
    // The pull recorded the new hash and head, so the next sync sees neither side changed.
    EXPECT_EQ(sync_json(), R"({"kind":"up_to_date","display_name":"Star Trail"})");
}

TEST_F(SyncEngine, AnEntryThatChangedKindOnTheOtherPcIsPulled) {
    write_save("slot", "a file");
    ASSERT_TRUE(sync());
    // Applied one after the other to the same save: the file becomes a directory, then that
    // directory becomes a file again, with its content removed.
    const Tree steps[] = {
        {{"slot/", ""}, {"slot/1.sav", "now a directory"}},
        {{"slot", "a file again"}},
    };
    for (const Tree& theirs : steps) {
        other_pc_commits(theirs);
        auto outcome = sync();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind(), "pulled") << outcome->to_json();
        EXPECT_EQ(tree_of(title.subtree_path), theirs);
    }
}

TEST_F(SyncEngine, AChangedSaveUnderAMovedHeadConflictsAndLaterPullsTheHead) {
    write_save("a.sav", "one");
    ASSERT_TRUE(sync());
    const auto slot = *record()->slot_id;
    // These bytes are no archive. That does not matter here, as both sides have changed and the
    // sync uploads instead of unpacking the head.
    const auto head = server.service().add_version(slot, "elsewhere", "0100000000001000");
    write_save("a.sav", "two");

    auto outcome = sync();
    ASSERT_TRUE(outcome);
    const Json answer = Json::parse(outcome->to_json());
    EXPECT_EQ(answer["kind"], "conflict");
    EXPECT_EQ(answer["slot_name"], "Main");
    ASSERT_TRUE(answer["branch_name"].is_string());
    // The record now names the branch version, not the slot's head.
    const auto branch_version = *record()->last_known_slot_head_version_id;
    EXPECT_NE(branch_version, head);
    EXPECT_EQ(server.service().version(branch_version)->branch_name, answer["branch_name"]);

    // The head holds other content and moved away from what this PC last knew.
    server.add_fault(status_fault("GET", "/storage/*", 404));
    // The save has not changed since the branch was uploaded, but the head differs from the
    // recorded version, so this sync pulls. The planted 404 shows that it got as far as the
    // download.
    EXPECT_EQ(sync_json(), failed("Star Trail", "API error (404): download failed"));
}

TEST_F(SyncEngine, ARecordWithoutAKnownHeadUploadsInsteadOfPulling) {
    write_save("a.sav", "one");
    const auto game = seed_game("Game", {"Main"});
    const auto slot = slots_of(game).at(0).id;
    server.service().add_version(slot, "other", "x");
    LocalFileUpsert remembered = bare_record("Game");
    // The hash fits the save, yet no head is recorded, so nothing says which version the save came
    // from. A pull could replace content the server has never seen, so the save goes up.
    remembered.last_content_hash = save_hash();
    remembered.slot_id = slot;
    remembered.game_id = game;
    remembered.game_title = "Game";
    remembered.match_source = "filename";
    remember(remembered);

    auto outcome = sync();
    ASSERT_TRUE(outcome);
    // The slot already has another head, so the upload ends as a conflict and both contents are
    // kept.
    EXPECT_EQ(outcome->kind(), "conflict");
    EXPECT_TRUE(requests("GET", "/blob").empty());
}

TEST_F(SyncEngine, AnArchiveTheServerHoldsIsCommittedWithoutAStorageRequest) {
    write_save("a.sav", "shared bytes");
    const auto game = seed_game("Game", {"Main", "Spare"});
    const auto slots = slots_of(game);
    // The same bytes are already on the server, under the other slot.
    server.service().add_version(slots[1].id, archive_of(title.subtree_path), "x");
    LocalFileUpsert remembered = bare_record("Game");
    remembered.slot_id = slots[0].id;
    remember(remembered);

    auto outcome = sync();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind(), "committed");
    // The content need not be sent again, but the commit is still needed to make it a version of
    // this slot.
    EXPECT_TRUE(requests("PUT", "/storage/").empty());
    EXPECT_EQ(requests("POST", "/versions/commit").size(), 1u);
}

TEST_F(SyncEngine, AFailedUploadStopsBeforeTheCommitAndRecordsNothing) {
    struct Case {
        const char* name;
        Fault fault;
        const char* message;
    };
    // A 401 from the storage is an ordinary failed outcome; one from the API itself is an error of
    // the whole sync. The last case changes the answer to the prepare, so the upload is asked for
    // but has nowhere to go.
    const Case cases[] = {
        {"storage refuses an expired URL", status_fault("PUT", "/storage/*", 403, "expired"),
         "API error (403): upload failed: expired"},
        {"storage answers 401", status_fault("PUT", "/storage/*", 401, "who are you"),
         "API error (401): upload failed: who are you"},
        {"upload asked without a URL",
         rewrite_json("POST", "/api/v1/slots/*/versions/prepare",
                      [](Json& v) { v["upload_url"] = nullptr; }),
         "internal: missing upload_url"},
    };
    write_save("a.sav", "bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        server.add_fault(c.fault);
        EXPECT_EQ(sync_json(), failed("Star Trail", c.message));
        EXPECT_TRUE(requests("", "/versions/commit").empty());
        // With no record left behind, the next round starts as a first sync again.
        EXPECT_FALSE(record());
    }
}

TEST_F(SyncEngine, TheCommitAnswerDecidesBetweenCommittedAndConflict) {
    const std::string commit = "/api/v1/slots/*/versions/commit";
    write_save("a.sav", "one");
    // An answer without the field counts as no conflict.
    server.add_fault(rewrite_json("POST", commit, [](Json& v) { v.erase("conflict"); }));
    auto plain = sync();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->kind(), "committed");

    write_save("a.sav", "two");
    // The edited answer contradicts what the server did, which shows that the sync goes by the
    // answer: the made-up id is recorded, and the missing branch name becomes null.
    server.add_fault(rewrite_json("POST", commit, [](Json& v) {
        v["conflict"] = true;
        v.erase("branch_name");
        v["id"] = 424242;
    }));
    EXPECT_EQ(sync_json(), R"({"kind":"conflict","display_name":"Star Trail","slot_name":"Main",)"
                           R"("branch_name":null})");
    EXPECT_EQ(record()->last_known_slot_head_version_id, 424242);
}

TEST_F(SyncEngine, AFailedPullLeavesTheSaveAndTheRecordAsTheyWere) {
    struct Case {
        const char* name;
        Fault fault;
        const char* message;
    };
    const Case cases[] = {
        {"download refused", status_fault("GET", "/storage/*", 404, "gone"),
         "API error (404): download failed"},
        {"download altered", body_fault("GET", "/storage/*", BodyFault::CorruptBytes),
         "internal: downloaded bytes hash mismatch"},
        {"download breaks off", body_fault("GET", "/storage/*", BodyFault::BreakMidBody), ""},
    };
    write_save("a.sav", "mine");
    ASSERT_TRUE(sync());
    other_pc_commits({{"b.sav", "theirs"}});
    const auto before = record();

    // A failed round changes neither save nor record, so the next one starts from the same state
    // and pulls again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.add_fault(c.fault);
        auto outcome = sync();
        ASSERT_TRUE(outcome);
        ASSERT_EQ(outcome->kind(), "failed");
        // The text for a broken connection is left unchecked; only the kind of outcome is.
        if (*c.message != '\0') {
            EXPECT_EQ(outcome->to_json(), failed("Star Trail", c.message));
        }
        EXPECT_EQ(tree_of(title.subtree_path),
                  (std::map<std::string, std::string>{{"a.sav", "mine"}}));
        EXPECT_EQ(record(), before);
    }
}

TEST_F(SyncEngine, ASaveWrittenDuringTheDownloadIsKeptAndUploadedByTheNextSync) {
    write_save("a.sav", "mine");
    ASSERT_TRUE(sync());
    other_pc_commits({{"b.sav", "theirs"}});
    const auto before = record();

    Fault played = body_fault("GET", "/storage/*", BodyFault::None);
    // Runs inside the download, after the save was packed and before anything is unpacked: just
    // the gap in which a running game could write.
    played.before_answer = [&] {
        write_save("a.sav", "played on");
        write_save("new.sav", "new");
    };
    server.add_fault(played);
    // Whichever of the two changes the check meets first.
    const std::string answer = sync_json();
    EXPECT_TRUE(
        answer == failed("Star Trail", "I/O error: " + (title.subtree_path / "a.sav").string() +
                                           " changed while it was being synced; sync again") ||
        answer == failed("Star Trail", "I/O error: " + (title.subtree_path / "new.sav").string() +
                                           " changed while it was being synced; sync again"))
        << answer;
    const std::map<std::string, std::string> mine{{"a.sav", "played on"}, {"new.sav", "new"}};
    EXPECT_EQ(tree_of(title.subtree_path), mine);
    // The old record is what lets the next sync see that both sides have changed.
    EXPECT_EQ(record(), before);

    auto next = sync();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind(), "conflict");
    // The branch version holds what was played on, while the other PC's version stays on the
    // server.
    EXPECT_EQ(server.service().version(*record()->last_known_slot_head_version_id)->bytes,
              archive_of(title.subtree_path));
    EXPECT_EQ(tree_of(title.subtree_path), mine);
}

// Pulled against a folder this process may not write in: refused before anything changed, or
// pulled when nothing there has to change.
TEST_F(SyncEngine, AFolderThatCannotBeWrittenFailsThePullBeforeAnythingChanges) {
    struct Case {
        const char* title_id;
        Tree mine;
        Tree theirs;
        std::string message;  // empty: pulled
    };
    const std::string save_of_first = (dir.path() / "saves" / "0100000000003001" / "0").string();
    const std::string save_of_second = (dir.path() / "saves" / "0100000000003002" / "0").string();
    // The first case has to put a new file into ro/ and the second has to move one out of its way
    // there, so both need to write in it. In the third, ro/ is the same on both sides and the
    // changes lie outside it.
    const Case cases[] = {
        {"0100000000003001",
         {{"a.sav", "mine"}, {"ro/", ""}, {"ro/f.sav", "old"}},
         {{"a.sav", "theirs"}, {"new/", ""}, {"new/x.sav", "x"}, {"ro/", ""}, {"ro/f.sav", "new"}},
         "I/O error: could not stage " + save_of_first +
             "/ro/f.sav: open: Permission denied (os error 13)"},
        {"0100000000003002",
         {{"a.sav", "mine"}, {"ro/", ""}, {"ro/stale.sav", "old"}},
         {{"a.sav", "theirs"}, {"ro/", ""}},
         "I/O error: could not delete " + save_of_second +
             "/ro/stale.sav: rename (no replace): Permission denied (os error 13)"},
        {"0100000000003003",
         {{"a.sav", "mine"}, {"ro/", ""}, {"ro/f.sav", "same"}},
         {{"a.sav", "theirs"}, {"new/", ""}, {"new/x.sav", "x"}, {"ro/", ""}, {"ro/f.sav", "same"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title_id);
        // A game and slot of its own.
        title = RyujinxTitle{c.title_id, c.title_id, dir.path() / "saves" / c.title_id / "0", 0};
        write_tree(title.subtree_path, c.mine);
        // Synced while the folder can still be written, so that only the pull meets the refusal.
        ASSERT_EQ(sync()->kind(), "committed");
        other_pc_commits(c.theirs);
        const auto before = record();

        std::optional<SyncOutcome> outcome;
        {
            test::WriteDenial denial(title.subtree_path / "ro");
            // A process with root's rights ignores permission bits, so there would be no refusal
            // to test.
            if (!denial.in_effect()) GTEST_SKIP() << "this process writes through permissions";
            auto synced = sync();
            ASSERT_TRUE(synced);
            // Moved out of the block, whose end lifts the denial before the trees are compared.
            outcome = std::move(*synced);
        }
        if (c.message.empty()) {
            EXPECT_EQ(outcome->kind(), "pulled") << outcome->to_json();
            EXPECT_EQ(tree_of(title.subtree_path), c.theirs);
            continue;
        }
        EXPECT_EQ(outcome->to_json(), failed(c.title_id, c.message));
        // a.sav could have been replaced, but it is still the old one: the refusal came before the
        // first change to the save.
        EXPECT_EQ(tree_of(title.subtree_path), c.mine);
        EXPECT_EQ(record(), before);
    }
}

// Each refusal of the disk that a sync may meet, as the player reads it: the file, and the step or
// the call refused. (A folder of the save refused to the staging is shown above.)
TEST_F(SyncEngine, EachRefusalOfTheDiskNamesItsFile) {
    enum class Denial : std::uint8_t { ReadFile, ListFolder, WriteFolder };
    struct Case {
        const char* title_id;
        Tree mine;           // as the first sync commits it; empty: no save folder
        Tree theirs;         // what the other PC commits next; empty: nothing to pull
        std::string denied;  // below the save's title folder, "" for that folder
        Denial denial;
        std::string message;  // {save}: the save folder; {journal}: its pull's journal
    };
    // Replaces the first place where the key stands, and returns the text as it came when the key
    // is not in it.
    const auto filled = [](std::string text, std::string_view key, const std::string& value) {
        if (const auto at = text.find(key); at != std::string::npos) {
            text.replace(at, key.size(), value);
        }
        return text;
    };
    const Case cases[] = {
        {"0100000000004001",
         {{"a.sav", "mine"}, {"secret.sav", "hidden"}},
         {},
         "0/secret.sav",
         Denial::ReadFile,
         "I/O error: open {save}/secret.sav: Permission denied (os error 13)"},
        {"0100000000004002",
         {{"a.sav", "mine"}, {"locked/b.sav", "hidden"}},
         {},
         "0/locked",
         Denial::ListFolder,
         "I/O error: IO error for operation on {save}/locked: Permission denied (os error 13)"},
        {"0100000000004004",
         {{"a.sav", "mine"}},
         {{"a.sav", "theirs"}},
         "../../data/pulls",
         Denial::WriteFolder,
         "I/O error: could not write the pull's journal {journal}: open: Permission denied (os "
         "error 13)"},
    };
    // Made beforehand, as one case takes away the right to write in it and so needs it to exist.
    std::filesystem::create_directories(dir.path() / "data" / "pulls");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title_id);
        const std::filesystem::path title_folder = dir.path() / "saves" / c.title_id;
        std::filesystem::create_directories(title_folder);
        title = RyujinxTitle{c.title_id, c.title_id, title_folder / "0", 0};
        for (const auto& [name, content] : c.mine)
            write_save(name, content);
        ASSERT_EQ(sync()->kind(), "committed");
        // The first two cases fail while the save is read, so they need no newer version. The last
        // one needs a pull, which is what writes a journal.
        if (!c.theirs.empty()) other_pc_commits(c.theirs);

        // The journal is named by the hash of the folder and title it belongs to.
        const std::string save = title.subtree_path.string();
        const std::string message = filled(
            filled(c.message, "{save}", save), "{journal}",
            (dir.path() / "data" / "pulls" / hash_of(pull_journal_key(folder.id, title.title_id)))
                .string());
        // "../../data/pulls" seen from saves/0100000000004004 becomes data/pulls below the test's
        // directory.
        const std::filesystem::path denied = (title_folder / c.denied).lexically_normal();
        // Declared outside the blocks, as the denial must end with its block while the outcome is
        // still needed.
        std::optional<Result<SyncOutcome>> outcome;
        if (c.denial == Denial::ReadFile || c.denial == Denial::ListFolder) {
            test::ReadDenial denial(denied);
            if (!denial.in_effect()) GTEST_SKIP() << "this process reads through permissions";
            outcome = sync();
        } else {
            test::WriteDenial denial(denied);
            if (!denial.in_effect()) GTEST_SKIP() << "this process writes through permissions";
            outcome = sync();
        }
        ASSERT_TRUE(*outcome);
        EXPECT_EQ((*outcome)->to_json(), failed(c.title_id, message));
    }
}

TEST_F(SyncEngine, ALeftoverTemporaryFileOrFolderIsNeitherUploadedNorKept) {
    write_save("a.sav", "mine");
    // Both names have the form the sync gives its temporary files. One lies in a subfolder and one
    // is a folder with content, so the sweep has to go deep and remove whole trees.
    write_save("sub/.vorn-4242-0.tmp", "a cut copy of a.sav");
    write_save(".vorn-4242-1.tmp/deep/b.sav", "a folder a pull was making");

    auto outcome = sync();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind(), "committed");
    // sub/ remains though it is now empty, as it is a folder of the save itself.
    const std::map<std::string, std::string> kept{{"a.sav", "mine"}, {"sub/", ""}};
    EXPECT_EQ(tree_of(title.subtree_path), kept);
    // Packing the swept save gives the uploaded bytes, so the leftovers were gone before the save
    // was packed.
    EXPECT_EQ(server.service().version(*record()->last_known_slot_head_version_id)->bytes,
              archive_of(title.subtree_path));
}

// The temporary names of a pull that keeps a journal are not leftovers: they are its own, or its
// recovery's, to remove. Here another folder's pull, stopped in the save before it was moved
// where this title now finds it: its recovery needs the old file it moved aside.
TEST_F(SyncEngine, TheTemporaryNamesOfAPullWithAJournalAreNotSweptAsLeftovers) {
    const std::filesystem::path before_move = dir.path() / "elsewhere";
    testing::write_tree(before_move, {{"a.sav", "old a"}, {"b.sav", "old b"}});
    TempDir other;
    testing::write_tree(other.path(), {{"a.sav", "new a"}});
    auto archive = archive_bytes(other.path());
    ASSERT_TRUE(archive);
    UnpackOptions options;
    options.journal_folder = dir.path() / "data" / "pulls";
    // Another folder id makes another key: this title's sync has no journal under its own key, yet
    // one exists for these temporary names.
    options.journal_key = pull_journal_key(folder.id + 1, title.title_id);
    options.before_step = [](const PassStepView& step) {
        // Step 0 is done and step 1 is not, so a file is already moved aside under a temporary
        // name.
        return step.index == 1 ? StepTurn{StepTurn::Do::StopAsKilled} : StepTurn{};
    };
    ASSERT_FALSE(test::unpack_archive_mirror_as_found(*archive, before_move, options));
    std::filesystem::create_directories(title.subtree_path.parent_path());
    std::filesystem::rename(before_move, title.subtree_path);
    const Tree stopped = tree_of(title.subtree_path);
    // Without a temporary name in the save, the comparison at the end would prove nothing.
    ASSERT_NE(stopped, tree_without_temporary_names(title.subtree_path));

    ASSERT_TRUE(sync());
    // Still the same tree, temporary names included.
    EXPECT_EQ(tree_of(title.subtree_path), stopped);
}

// The next sync finds the journal of a pull that a kill stopped in its pass, and puts the save
// back as it was before it packs it: the head is pulled again, never kept as a conflict of the
// two versions mixed.
TEST_F(SyncEngine, APullStoppedByAKillIsUndoneBeforeTheNextSyncPacksTheSave) {
    const Tree mine{{"a.sav", "mine"}, {"b.sav", "mine too"}};
    const Tree theirs{{"a.sav", "theirs"}, {"c.sav", "new"}};
    // Stopped before step 1, so only step 0 was taken.
    const auto before = synced_then_a_pull_stopped(mine, theirs, 1);
    // b.sav is moved aside, a.sav not yet replaced.
    ASSERT_EQ(tree_without_temporary_names(title.subtree_path), (Tree{{"a.sav", "mine"}}));
    server.clear_requests();

    {
        // The recovery cannot move b.sav back here. The sync must then fail without packing the
        // mixed save, and the journal must stay for another try.
        test::WriteDenial denial(title.subtree_path);
        if (!denial.in_effect()) GTEST_SKIP() << "this process writes through permissions";
        EXPECT_EQ(sync_json(),
                  failed("Star Trail",
                         "I/O error: could not restore " + (title.subtree_path / "b.sav").string() +
                             " from a stopped pull: rename (no replace): Permission denied (os "
                             "error 13)"));
    }
    EXPECT_TRUE(requests("", "/versions/").empty());
    EXPECT_EQ(record(), before);

    // Failing the download separates the undo from the new pull: what is on disk afterwards is the
    // recovery's work alone.
    server.add_fault(status_fault("GET", "/storage/*", 404));
    EXPECT_EQ(sync_json(), failed("Star Trail", "API error (404): download failed"));
    EXPECT_EQ(tree_of(title.subtree_path), mine);
    EXPECT_EQ(record(), before);

    // The fault was spent on the sync before, so this one pulls through.
    auto next = sync();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind(), "pulled") << next->to_json();
    EXPECT_EQ(tree_of(title.subtree_path), theirs);
    // No sync since the stop has offered the save for upload, so the mixed state never left this
    // PC.
    EXPECT_TRUE(requests("POST", "/versions/prepare").empty());
    // The journals of both the stopped pull and the finished one are gone.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "data" / "pulls"));
}

// A pull whose every step was taken but whose record was not stored (a kill, a refusal of the
// store) is finished, never rolled back: the next sync records it from its journal and answers
// for the new version, with the player's changes since kept by the usual rules.
TEST_F(SyncEngine, APullFinishedButNotRecordedIsRecordedByTheNextSyncNeverRolledBack) {
    write_save("a.sav", "mine");
    ASSERT_TRUE(sync());
    const Tree theirs{{"a.sav", "theirs"}, {"c.sav", "new"}};
    // Leaves the new files on disk with the old record. Going by these alone, the save would look
    // changed by the player.
    finish_a_pull_unrecorded(theirs);
    server.clear_requests();
    auto next = sync();
    ASSERT_TRUE(next);
    // Once the journal's record is stored, its hash fits the save and its head is the server's, so
    // there is nothing to do.
    EXPECT_EQ(next->kind(), "up_to_date") << next->to_json();
    EXPECT_EQ(tree_of(title.subtree_path), theirs);
    EXPECT_TRUE(requests("POST", "/versions/prepare").empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "data" / "pulls"));

    // Played on before the next sync: the change goes up on top of the pulled head.
    finish_a_pull_unrecorded({{"a.sav", "theirs again"}});
    write_save("a.sav", "theirs again, played on");
    next = sync();
    ASSERT_TRUE(next);
    // Committed and not a conflict: the pull was recorded first, so the player's change counts as
    // made on the present head.
    EXPECT_EQ(next->kind(), "committed") << next->to_json();
    EXPECT_EQ(tree_of(title.subtree_path), (Tree{{"a.sav", "theirs again, played on"}}));
}

// A recovery finds a pull finished, whose record may have been stored before the kill: it is
// stored only where it is not, so that the time of the last sync stays the pull's.
TEST_F(SyncEngine, AFinishedPullsRecordIsStoredOnlyWhereItIsNotAlready) {
    LocalFileUpsert pulled = bare_record("Star Trail");
    pulled.last_content_hash = hash_of("pulled");
    pulled.slot_id = 7;
    pulled.last_known_slot_head_version_id = 70;
    // A time of 1 is far in the past, so storing the record again would show at once.
    pulled.last_synced_at_epoch_ms = 1;
    remember(pulled);
    const std::string note = pull_record_note(pulled);

    ASSERT_TRUE(record_finished_pull(*store, note));
    EXPECT_EQ(record()->last_synced_at_epoch_ms, 1);

    LocalFileUpsert before = pulled;
    // The record now names head 60 while the note names 70, so the pull counts as not recorded.
    before.last_known_slot_head_version_id = 60;
    remember(before);
    ASSERT_TRUE(record_finished_pull(*store, note));
    EXPECT_EQ(record()->last_known_slot_head_version_id, 70);
    // The time is set anew when the record is stored, not taken from the note.
    EXPECT_GT(record()->last_synced_at_epoch_ms, 1);
}

// The player puts a copy of the save from before a finished pull in its place, keeping the
// original: the pull's record is not the copy's, so the copy is no change of the player's; the
// head is pulled into it again, not committed over.
TEST_F(SyncEngine, APullFinishedOnTheOriginalIsNotRecordedForACopyPutInItsPlace) {
    write_save("a.sav", "mine");
    ASSERT_TRUE(sync());
    const std::filesystem::path copy = dir.path() / "copy";
    // cp -a keeps times and permissions, so the copy has the looks of the original but is another
    // folder. The quotes guard spaces in the paths.
    const std::string copied =
        "cp -a '" + title.subtree_path.string() + "' '" + copy.string() + "'";
    ASSERT_EQ(std::system(copied.c_str()), 0);
    const Tree theirs{{"a.sav", "theirs"}, {"c.sav", "new"}};
    finish_a_pull_unrecorded(theirs);
    // Still the record from before the pull, as the store refused the new one.
    const auto before = record();
    // The path now leads to the copy with the old files, while the pulled files are in the folder
    // set aside.
    std::filesystem::rename(title.subtree_path, dir.path() / "original");
    std::filesystem::rename(copy, title.subtree_path);
    server.clear_requests();

    auto next = sync();
    ASSERT_TRUE(next);
    // Had the journal's record been stored, the old files would have looked like a change on the
    // new head and been committed over it.
    EXPECT_EQ(next->kind(), "pulled") << next->to_json();
    EXPECT_EQ(tree_of(title.subtree_path), theirs);
    EXPECT_TRUE(requests("POST", "/versions/prepare").empty());
    EXPECT_EQ(record()->last_known_slot_head_version_id,
              slots_of(*before->game_id).at(0).head_version_id);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "data" / "pulls"));
}

// Both refused when packing, before any request about versions.
TEST_F(SyncEngine, ASaveWithANameThatIsNotUtf8OrTooLargeForMemoryFails) {
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> make;
        std::string message;
    };
    // The byte 0xFF cannot stand in a JSON answer, so the message shows U+FFFD in its place,
    // written here as its three UTF-8 bytes.
    const std::filesystem::path bad_name = dir.path() / "saves" / "bad-name";
    const Case cases[] = {
        {"name", [](const std::filesystem::path& save) { write_file(save / "a\xFF.sav", "x"); },
         "I/O error: the save holds a name that is not UTF-8: " + bad_name.string() +
             "/a\xEF\xBF\xBD.sav"},
        {"size",
         [](const std::filesystem::path& save) {
             write_file(save / "huge.sav", "");
             // Growing an empty file this way writes no data, so on a usual Linux file system it
             // needs next to no disk space.
             std::filesystem::resize_file(save / "huge.sav", more_than_memory());
         },
         "I/O error: the save is too large to hold in memory"},
    };
    // In mode 1 the kernel grants any request for memory, so the refusal this test waits for would
    // not come.
    if (std::ifstream("/proc/sys/vm/overcommit_memory").get() == '1') {
        GTEST_SKIP() << "memory is promised beyond what there is";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // label is a plain character pointer; the std::string makes this compare text, not
        // addresses.
        title.subtree_path =
            dir.path() / "saves" / (c.label == std::string("name") ? "bad-name" : "huge");
        c.make(title.subtree_path);
        server.clear_requests();
        EXPECT_EQ(sync_json(), failed("Star Trail", c.message));
        EXPECT_TRUE(requests("", "/versions/").empty());
        EXPECT_FALSE(record());
    }
}

// A storage answer that announces far more than the version holds (a proxy, a captive portal) is
// refused before its body, and the sync goes on to answer.
TEST_F(SyncEngine, AStorageAnswerAnnouncingMoreThanTheVersionFailsThePullAndChangesNothing) {
    write_save("a.sav", "mine");
    ASSERT_TRUE(sync());
    other_pc_commits({{"b.sav", "theirs"}});
    const auto before = record();

    // A second server plays the storage, as the announced length must differ from what is sent.
    test::HttpTestServer portal;
    const struct {
        const char* path;
        // The first length is above 9,223,372,036,854,775,807, the most a signed 64-bit number
        // holds; the second fits but is far more than this version needs.
        std::uint64_t announced;
    } cases[] = {{"/19-digits", 9300000000000000000u}, {"/8GiB", std::uint64_t{8} << 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The body really is 64 KiB of zeros; just its announced length is replaced.
        test::ScriptedResponse zeros =
            test::ScriptedResponse::text(200, std::string(1 << 16, '\0'));
        zeros.announced_length = c.announced;
        portal.on("GET", c.path, zeros);
        std::int64_t size_bytes = 0;
        // The edit also notes the true size when the blob request is answered, so size_bytes may
        // be read only after the sync. The expected limit is worked out from it.
        server.add_fault(rewrite_json("GET", "/api/v1/versions/*/blob", [&](Json& blob) {
            size_bytes = blob["size_bytes"];
            blob["download_url"] = portal.url(c.path);
        }));
        const std::string answer = sync_json();
        EXPECT_EQ(answer,
                  failed("Star Trail", "network error: answer too large (more than " +
                                           std::to_string(ApiClient::max_download(size_bytes)) +
                                           " bytes) for url (" + portal.url(c.path) + ")"));
        EXPECT_EQ(tree_of(title.subtree_path), (Tree{{"a.sav", "mine"}}));
        EXPECT_EQ(record(), before);
    }
}

TEST_F(SyncEngine, UnauthorizedIsAnErrorAndEveryOtherFailureAnOutcome) {
    write_save("a.sav", "one");
    seed_game("Game", {"Main"});

    // The API's 401 comes back as an error instead of an outcome, so the caller can tell a refused
    // login from one title's failure.
    server.add_fault(status_fault("GET", "/api/v1/games/*", 401, "{}"));
    auto refused = sync();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unauthorized);

    struct Case {
        std::optional<std::string> human_name;
        const char* display_name;
    };
    // An empty human name stays empty in the answer; only a missing one is replaced by the title
    // id.
    const Case cases[] = {
        {"Star Trail", "Star Trail"}, {"", ""}, {std::nullopt, "0100000000001000"}};
    for (const Case& c : cases) {
        title.human_name = c.human_name;
        server.add_fault(status_fault("GET", "/api/v1/games/*", 500, "boom"));
        EXPECT_EQ(sync_json(), failed(c.display_name, "API error (500): boom"));
    }
    EXPECT_FALSE(record());
}

TEST_F(SyncEngine, AnUnmatchedTitleIsRecordedWithoutGame) {
    write_save("a.sav", "one");
    for (const std::optional<std::string>& name :
         {std::optional<std::string>(), std::optional<std::string>(" \t\u2003")}) {
        // First no name at all, then one of blanks, an em space among them: both count as no name.
        title.human_name = name;
        EXPECT_EQ(sync_json(), R"({"kind":"unmatched","display_name":"0100000000001000"})");
    }
    EXPECT_EQ(count("POST", "/api/v1/games/match"), 2u);
    // count() compares the whole path, so the two match requests are not counted here. Without a
    // name there is nothing to create a game from.
    EXPECT_EQ(count("POST", "/api/v1/games"), 0u);
    const auto stored = record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->display_name, "0100000000001000");
    // The hash is recorded although no game was found, while the fields for game and slot stay
    // empty.
    EXPECT_EQ(stored->last_content_hash, save_hash());
    EXPECT_EQ(stored->slot_id, std::nullopt);
    EXPECT_EQ(stored->game_id, std::nullopt);
    EXPECT_EQ(stored->game_title, std::nullopt);
    EXPECT_EQ(stored->match_source, std::nullopt);
    EXPECT_EQ(stored->last_known_slot_head_version_id, std::nullopt);
}

TEST_F(SyncEngine, OnlyTheExactSourceNoneMeansTheMatchFoundNothing) {
    write_save("a.sav", "one");
    const auto seeded = seed_game("Seeded", {"Main"});
    struct Case {
        const char* source;
        bool creates;
    };
    // A capital letter or a trailing space is enough to make it an ordinary source, and then the
    // game in the answer is taken.
    for (const Case c : {Case{"none", true}, Case{"None", false}, Case{"none ", false}}) {
        SCOPED_TRACE(c.source);
        // Puts back a record without a game, since the round before may have stored one and no
        // match would be asked for.
        remember(bare_record(""));
        server.clear_requests();
        // Changes the source and leaves the rest, so the answer still names the seeded game.
        server.add_fault(
            rewrite_json("POST", "/api/v1/games/match", [&](Json& v) { v["source"] = c.source; }));
        auto outcome = sync();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(count("POST", "/api/v1/games"), c.creates ? 1u : 0u);
        if (!c.creates) {
            EXPECT_EQ(record()->match_source, c.source);
            EXPECT_EQ(record()->game_id, seeded);
        }
    }
}

TEST_F(SyncEngine, ACachedGameWithoutTitleAnswersAnEmptyName) {
    write_save("a.sav", "one");
    const auto game = seed_game("Server Title", {"Main"});
    const auto slot = slots_of(game).at(0).id;
    server.service().add_version(slot, archive_of(title.subtree_path), "x");
    LocalFileUpsert remembered = bare_record("old");
    // The record has a game id but no game title. The id is enough to skip the match, and the
    // missing title reads as empty: neither "old" nor the server's title is used.
    remembered.game_id = game;
    remember(remembered);

    EXPECT_EQ(sync_json(), R"({"kind":"up_to_date","display_name":""})");
    EXPECT_TRUE(requests("", "/match").empty());
    EXPECT_EQ(record()->match_source, "cached");
    EXPECT_EQ(record()->game_title, "");
}

// A title never synced whose save folder is not there is synced as the bare end marker; one
// synced before is not synced at all (a disk not mounted, a share offline), since its empty
// archive would empty the save on every other PC.
TEST_F(SyncEngine, AMissingSaveIsSyncedAsTheBareEndMarkerOnlyWhenItWasNeverSynced) {
    auto outcome = sync();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind(), "committed");
    const auto head = slots_of(*record()->game_id).at(0).head_version_id;
    // A tar archive ends with two blocks of 512 zero bytes, so an empty one is 1024 of them.
    EXPECT_EQ(server.service().version(*head)->bytes, std::string(1024, '\0'));

    write_save("a.sav", "mine");
    ASSERT_EQ(sync()->kind(), "committed");
    const auto before = record();
    const std::filesystem::path away = dir.path() / "unmounted";
    // Moves the folder above the save, as when a disk is not mounted: the save's parent is missing
    // as well.
    std::filesystem::rename(title.subtree_path.parent_path(), away);
    server.clear_requests();
    EXPECT_EQ(sync_json(), failed("Star Trail", "I/O error: " + title.subtree_path.string() +
                                                    " is not there; nothing was synced (is its "
                                                    "disk mounted?)"));
    EXPECT_TRUE(requests("", "/versions").empty());
    EXPECT_EQ(record(), before);
    // The sync must not make the folder itself, as the next one would then find an empty save.
    EXPECT_FALSE(std::filesystem::exists(title.subtree_path));

    std::filesystem::rename(away, title.subtree_path.parent_path());
    // The record was kept through the failure, so the returned save is recognised as already
    // synced.
    EXPECT_EQ(sync()->kind(), "up_to_date");
}

// A save whose pull a kill stopped, and whose disk is then away: its journal waits for it, and
// its sync fails saying so, uploading nothing. Once the save is back, the pull is undone and
// the head pulled again.
TEST_F(SyncEngine, AStoppedPullWaitsForItsSaveToComeBack) {
    const Tree theirs{{"a.sav", "theirs"}, {"c.sav", "new"}};
    // Stopped before step 2, so two steps have changed the save and have to be undone later.
    const auto before =
        synced_then_a_pull_stopped({{"a.sav", "mine"}, {"b.sav", "mine too"}}, theirs, 2);
    const std::filesystem::path away = dir.path() / "unmounted";
    std::filesystem::rename(title.subtree_path.parent_path(), away);
    server.clear_requests();

    EXPECT_EQ(sync_json(), failed("Star Trail", "I/O error: " + title.subtree_path.string() +
                                                    " is not there, and a stopped pull waits "
                                                    "for it; nothing was synced (is its disk "
                                                    "mounted?)"));
    EXPECT_TRUE(requests("", "/versions").empty());
    EXPECT_EQ(record(), before);
    // The journal is the only account of how to undo those steps, so it must outlast the failed
    // sync.
    EXPECT_FALSE(std::filesystem::is_empty(dir.path() / "data" / "pulls"));

    std::filesystem::rename(away, title.subtree_path.parent_path());
    auto next = sync();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind(), "pulled") << next->to_json();
    EXPECT_EQ(tree_of(title.subtree_path), theirs);
    // The undone save equals the one recorded, so nothing is offered for upload before the pull.
    EXPECT_TRUE(requests("POST", "/versions/prepare").empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "data" / "pulls"));
}

// The same fixture under a name of its own, for syncs that are handed their slot instead of
// finding it.
class SyncWithSlot : public SyncFixture {};

TEST_F(SyncWithSlot, TheGivenSlotIsUsedAsSentAndRememberedForLaterSyncs) {
    write_save("a.sav", "one");
    const auto game = seed_game("Game", {"A", "B", "C"});
    const auto slots = slots_of(game);
    // Three slots would otherwise end in a choice for the user. The empty fields are the slot's
    // head: its version, hash and source file name.
    const SlotRef picked{slots[2].id, "C", std::nullopt, std::nullopt, std::nullopt};

    auto outcome = sync_with(picked);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind(), "committed");
    // The slot is taken as given, without asking the server for its list.
    EXPECT_TRUE(requests("GET", "/slots").empty());
    // The argument names no head, so the upload names no parent.
    EXPECT_EQ(requests("POST", "/versions/prepare").at(0).body.find("parent_version_id"),
              std::string::npos);
    EXPECT_EQ(record()->slot_id, picked.id);

    // A sync without an argument now finds the slot in the record and does not ask for a choice.
    EXPECT_EQ(sync_json(), R"({"kind":"up_to_date","display_name":"Game"})");
}

TEST_F(SyncWithSlot, AHeadHashEqualToTheSaveIsUpToDateWithTheArgumentsHead) {
    write_save("a.sav", "one");
    const auto game = seed_game("Game", {"A"});
    // 777 is no version on the server. That it ends up in the record shows that the head comes
    // from the argument.
    const SlotRef picked{slots_of(game)[0].id, "A", 777, save_hash(), std::nullopt};

    EXPECT_EQ(sync_with(picked)->to_json(), R"({"kind":"up_to_date","display_name":"Game"})");
    EXPECT_EQ(record()->last_known_slot_head_version_id, 777);
    // The hash in the argument answers the question, so the slot is neither listed nor written to.
    EXPECT_TRUE(requests("", "/slots").empty());
}

TEST_F(SyncWithSlot, AnUnmatchedTitleLeavesTheStoreAsItWas) {
    // Without a name no game can be created, so a match that finds nothing leaves the title
    // unmatched.
    title.human_name.reset();
    const SlotRef picked{5, "A", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(sync_with(picked)->to_json(),
              R"({"kind":"unmatched","display_name":"0100000000001000"})");
    // Unlike a sync without a given slot, which records an unmatched title with its hash.
    EXPECT_FALSE(record());

    server.clear_requests();
    server.add_fault(status_fault("POST", "/api/v1/games/match", 401));
    auto refused = sync_with(picked);
    // The API's 401 is an error on this path too, not a failed outcome.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unauthorized);
}

}  // namespace
}  // namespace vorn::testing
