/*
 * Runs the sync commands from the dispatcher to a fake server and checks the replies, the requests
 * that arrived and the files on disk. The fixture plants a paired device and tracks one folder,
 * which the tests name as folder 1. Timing is steered from the server's side: a delay, a gate or a
 * meeting point holds requests while further syncs are sent, to show that syncs of one save take
 * turns while other titles go ahead. The last test leaves the server out and runs the start-up's
 * handling of a stopped pull with the save's turn held by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/saved_session.hpp"
#include "archive/archive_fixtures.hpp"
#include "archive/pass_seams.hpp"
#include "archive/save_pack.hpp"
#include "archive/save_unpack.hpp"
#include "backend_fixture.hpp"
#include "commands/sync_commands.hpp"
#include "commands/worker_pool.hpp"
#include "fake_server/fake_server.hpp"
#include "json/json_writer.hpp"
#include "platform/thread_budget.hpp"
#include "sync/pull_journal.hpp"
#include "sync/sync_context.hpp"
#include "test_support/gate.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::commands {
namespace {

// The back end pointed at a reference server with a paired device and one tracked folder.
class SyncCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(backend.start());
        // The device is added at the server and its id and token go straight into the session,
        // which spares each test a pairing call. The server has to be started first, as its URL is
        // needed here.
        const auto device = server.service().add_device("pc", "desktop (linux)");
        backend.state().base_url.set(server.base_url());
        backend.state().session.set(SavedSession{device.id, device.token, "P", "p@x"});
        device_id = device.id;
        auto tracked = backend.track_saves_folder();
        ASSERT_TRUE(tracked);
        folder = *tracked;
    }

    // The path goes in as spelled, so a test can pass one with `..`, doubled slashes or a place
    // outside the folder.
    std::string title_json(const std::filesystem::path& subtree) const {
        return R"({"title_id":"0100000000001000","human_name":"Star Trail","subtree_path":)" +
               json::quote(subtree.string()) + R"(,"total_bytes":4})";
    }
    std::string title_json() const { return title_json(folder / "0100000000001000" / "0"); }

    // The sync arguments of another title of the folder, its save written.
    std::string other_title_args() const {
        const std::filesystem::path other = folder / "0100000000002000" / "0";
        // The text is 10 bytes long, in step with `total_bytes` below.
        testing::write_file(other / "b.sav", "other save");
        return R"({"folderId":1,"title":{"title_id":"0100000000002000","human_name":"Other",)"
               R"("subtree_path":)" +
               json::quote(other.string()) + R"(,"total_bytes":10}})";
    }

    // The first request of `method` to `path` waits at the server until `gate` is released.
    void hold_first(const char* method, const char* path, test::Gate& gate) {
        fake_server::Fault hold;
        hold.method = method;
        hold.path = path;
        // The gate is captured by reference, so it must outlive the held request, and the test has
        // to release it before it waits for the held sync's answer.
        hold.before_answer = [&gate] { gate.pass(); };
        server.add_fault(hold);
    }

    // Two syncs of the save, sent together against a game with one empty slot: one uploads,
    // the other finds that upload at the head.
    void expect_one_upload_when_synced_at_once(const std::string& first_args,
                                               const std::string& second_args) {
        const auto game = server.service().add_game("Star Trail", "ryujinx", {"0100000000001000"});
        server.service().add_slot(game, "Main");
        // Without a turn each, both would be past their comparison before either commits.
        fake_server::Fault slow_prepare;
        slow_prepare.method = "POST";
        slow_prepare.path = "/api/v1/slots/*/versions/prepare";
        // The fault must not be used up by the first prepare: a second sync that wrongly got this
        // far has to be slowed as well.
        slow_prepare.times = 0;
        slow_prepare.delay = std::chrono::milliseconds(300);
        server.add_fault(slow_prepare);

        auto first = backend.send("sync_title", first_args);
        auto second = backend.send("sync_title", second_args);
        // Either sync may win the turn, so the answers are compared without regard to order.
        std::multiset<std::string> kinds;
        for (auto* reply : {&first, &second}) {
            const Reply answer = reply->get();
            ASSERT_TRUE(answer.ok) << answer.json;
            // Cutting at the first comma leaves the kind alone:
            // {"kind":"committed","display_name":... becomes {"kind":"committed".
            kinds.insert(answer.json.substr(0, answer.json.find(',')));
        }
        EXPECT_EQ(kinds, (std::multiset<std::string>{R"({"kind":"committed")",
                                                     R"({"kind":"up_to_date")"}));
        // The replies alone would not reveal a second upload, so the commits that reached the
        // server are counted too.
        const auto requests = server.requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const auto& r) { return r.path.ends_with("/versions/commit"); }),
                  1);
    }

    fake_server::FakeServer server;
    Backend backend;
    std::filesystem::path folder;
    std::int64_t device_id = 0;
};

TEST_F(SyncCommands, ATitleIsSyncedThroughTheDispatcherWithTheSessionsDevice) {
    const Reply synced =
        backend.call("sync_title", R"({"folderId":1,"title":)" + title_json() + "}");
    ASSERT_TRUE(synced.ok) << synced.json;
    EXPECT_TRUE(synced.json.starts_with(R"({"kind":"committed","display_name":"Star Trail",)"))
        << synced.json;
    // This holds all the requests so far. The last one is the commit, and its body must name the
    // device of the session.
    const auto commits = server.requests();
    ASSERT_FALSE(commits.empty());
    EXPECT_NE(commits.back().body.find(R"("device_id":)" + std::to_string(device_id)),
              std::string::npos);
}

TEST_F(SyncCommands, AnUnknownFolderOrATitleOutsideItIsBadInputBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string args;
        const char* message;
    };
    // The third path begins with the folder's own path and leaves it through `..`, so comparing
    // the start of the text would not be enough. The folder itself is refused too: a title has to
    // lie below it.
    const Case cases[] = {
        {"no folder", R"({"folderId":7,"title":)" + title_json() + "}", "bad input: no folder 7"},
        {"outside", R"({"folderId":1,"title":)" + title_json(folder.parent_path() / "x") + "}",
         "bad input: title path outside folder 1"},
        {"escaping", R"({"folderId":1,"title":)" + title_json(folder / ".." / "x") + "}",
         "bad input: title path outside folder 1"},
        {"the folder itself", R"({"folderId":1,"title":)" + title_json(folder) + "}",
         "bad input: title path outside folder 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* command : {"sync_title", "sync_title_with_slot"}) {
            // The slot goes in before the closing brace. sync_title gets it as well and must give
            // the same answer, so an extra key does not disturb it.
            std::string args = c.args;
            args.insert(args.size() - 1, R"(,"slot":{"id":1,"name":"Main"})");
            EXPECT_EQ(backend.call(command, args), rejected(R"({"kind":"bad_input","message":")" +
                                                            std::string(c.message) + R"("})"));
        }
    }
    // The refusals are made locally; the server has not been asked anything.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncCommands, ArgumentsAreReadInOrderAndRejectedByTheShell) {
    const std::string title = title_json();
    struct Case {
        const char* command;
        std::string args;
        const char* rejection;
    };
    // Each case spoils one argument and leaves those before it valid, so the message must name
    // that argument. The second title lacks several keys, and the message names `subtree_path`.
    const Case cases[] = {
        {"sync_title", R"({"title":)" + title + "}",
         "invalid args `folderId` for command `sync_title`: command sync_title missing required "
         "key folderId"},
        {"sync_title", R"({"folderId":1,"title":{"title_id":"x"}})",
         "invalid args `title` for command `sync_title`: missing field `subtree_path`"},
        {"sync_title_with_slot", R"({"folderId":1,"title":)" + title + "}",
         "invalid args `slot` for command `sync_title_with_slot`: command sync_title_with_slot "
         "missing required key slot"},
        {"sync_title_with_slot", R"({"folderId":1,"title":)" + title + R"(,"slot":{"id":1}})",
         "invalid args `slot` for command `sync_title_with_slot`: missing field `name`"},
        {"sync_title_with_slot", R"({"folderId":1,"title":)" + title + R"(,"slot":"Main"})",
         "invalid args `slot` for command `sync_title_with_slot`: invalid type: string "
         "\"Main\", expected struct SlotRef"},
    };
    for (const Case& c : cases) {
        const Reply reply = backend.call(c.command, c.args);
        EXPECT_FALSE(reply.ok);
        // These rejections are a bare JSON string, unlike the objects with `kind` and `message`
        // that the commands themselves answer.
        EXPECT_EQ(reply.json, json::quote(c.rejection)) << c.args;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncCommands, AChosenSlotWithExtraKeysIsTakenAsGiven) {
    const auto game = server.service().add_game("Star Trail", "ryujinx", {"0100000000001000"});
    const auto slot = server.service().add_slot(game, "Second");
    server.service().add_slot(game, "Third");
    // With two slots in the game the reply's slot name shows that the given one was used. The
    // extra key `ui` must not cause a rejection.
    const Reply synced = backend.call(
        "sync_title_with_slot", R"({"folderId":1,"title":)" + title_json() + R"(,"slot":{"id":)" +
                                    std::to_string(slot) + R"(,"name":"Second","ui":true}})");
    ASSERT_TRUE(synced.ok) << synced.json;
    EXPECT_TRUE(synced.json.starts_with(
        R"({"kind":"committed","display_name":"Star Trail","slot_name":"Second",)"))
        << synced.json;
}

TEST_F(SyncCommands, TwoSyncsOfOneTitleAtOnceUploadOnce) {
    const std::string args = R"({"folderId":1,"title":)" + title_json() + "}";
    expect_one_upload_when_synced_at_once(args, args);
}

// The same folder added twice, written two ways: two rows, one save.
TEST_F(SyncCommands, OneSaveUnderTwoFolderRowsSyncedAtOnceUploadsOnce) {
    // The trailing slash makes the path a different text, so the store accepts it as a second row,
    // with id 2.
    const Reply added =
        backend.call("add_folder", R"({"path":)" + json::quote(folder.string() + "/") +
                                       R"(,"label":"Again","platform":"ryujinx"})");
    ASSERT_TRUE(added.ok) << added.json;
    // Both paths lead to the same directory, but neither the folder id nor the text is the same.
    // Turns must therefore go by the place on disk, or both syncs would upload.
    expect_one_upload_when_synced_at_once(
        R"({"folderId":1,"title":)" + title_json() + "}",
        R"({"folderId":2,"title":)" + title_json(folder.string() + "//0100000000001000/./0/") +
            "}");
}

TEST_F(SyncCommands, SyncsOfDifferentTitlesRunAtOnce) {
    const std::filesystem::path other = folder / "0100000000002000" / "0";
    std::filesystem::create_directories(other);
    std::ofstream(other / "b.sav") << "other save";
    // Each title's match waits at the server until the other's has arrived too.
    std::mutex mutex;
    std::condition_variable arrived;
    int matching = 0;
    bool met = true;
    fake_server::Fault meet;
    meet.method = "POST";
    meet.path = "/api/v1/games/match";
    // Both titles' matches have to run the callback, so the fault must stay in force after the
    // first.
    meet.times = 0;
    meet.before_answer = [&] {
        std::unique_lock lock(mutex);
        ++matching;
        arrived.notify_all();
        // Waiting gives up the mutex, which lets the other request in to raise the count to 2. If
        // the syncs ran one after the other, the first would wait alone, and after 10 seconds
        // `met` turns false, so the test fails instead of hanging.
        if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return matching >= 2; })) {
            met = false;
        }
    };
    server.add_fault(meet);

    const std::string other_title =
        R"({"title_id":"0100000000002000","human_name":"Other","subtree_path":)" +
        json::quote(other.string()) + R"(,"total_bytes":10})";
    auto first = backend.send("sync_title", R"({"folderId":1,"title":)" + title_json() + "}");
    auto second = backend.send("sync_title", R"({"folderId":1,"title":)" + other_title + "}");
    EXPECT_TRUE(first.get().ok);
    EXPECT_TRUE(second.get().ok);
    // `met` is written inside the server's callbacks under this mutex, so it is read under it too.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(met);
}

// Syncs of a save whose download hangs, more of them than there are sync threads: the ones
// waiting for that save's turn must leave the threads to other titles.
TEST_F(SyncCommands, SyncsWaitingForABusySaveLeaveTheThreadsToOtherTitles) {
    const std::string args = R"({"folderId":1,"title":)" + title_json() + "}";
    // This first sync uploads the save and leaves a game with a slot at the server, which the next
    // lines look up.
    ASSERT_TRUE(backend.call("sync_title", args).ok);
    const std::int64_t slot =
        server.service().slots_of_game(server.service().game_ids().at(0)).at(0).id;
    const std::filesystem::path theirs = backend.data_dir().parent_path() / "theirs";
    testing::write_file(theirs / "a.sav", "their save");
    auto archive = testing::archive_bytes(theirs);
    ASSERT_TRUE(archive);
    // The server now has a newer version while the local save has not changed since its sync, so
    // the next sync pulls.
    server.service().add_version(slot, std::string(archive->begin(), archive->end()), "x");

    test::Gate download;
    hold_first("GET", "/storage/blobs/*", download);

    std::vector<std::future<Reply>> same_save;
    // As many syncs as there are sync threads: if each waiting one kept its thread, none would be
    // left for the other title.
    for (std::size_t i = 0; i < thread_budget::kSyncs; ++i)
        same_save.push_back(backend.send("sync_title", args));
    // The download has begun, so one sync surely holds the save's turn before the other title is
    // sent.
    ASSERT_TRUE(download.wait_for_arrivals(1));

    auto other_title = backend.send("sync_title", other_title_args());
    ASSERT_EQ(other_title.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Reply other_answer = other_title.get();
    EXPECT_TRUE(other_answer.json.starts_with(R"({"kind":"committed")")) << other_answer.json;
    // A wait of zero only asks for the state: no sync of the held save may have answered yet.
    for (auto& reply : same_save)
        EXPECT_NE(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

    download.release();
    std::multiset<std::string> kinds;
    for (auto& reply : same_save) {
        const Reply answer = reply.get();
        ASSERT_TRUE(answer.ok) << answer.json;
        kinds.insert(answer.json.substr(0, answer.json.find(',')));
    }
    // Only the sync that held the turn pulls; each of the others then finds the save already up to
    // date.
    EXPECT_EQ(kinds.count(R"({"kind":"pulled")"), 1u);
    EXPECT_EQ(kinds.count(R"({"kind":"up_to_date")"), thread_budget::kSyncs - 1);
    EXPECT_EQ(testing::read_file(folder / "0100000000001000" / "0" / "a.sav"), "their save");
}

// Open descriptors of this process.
std::size_t open_descriptors() {
    // Linux lists a process's descriptors in /proc/self/fd. Reading that directory opens one more,
    // which is counted on each call and so cancels out when two counts are compared.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
}

// Syncs waiting for a busy save's turn hold no connection to the store: however many wait, the
// program's descriptors last, and its own commands go on using the store.
TEST_F(SyncCommands, SyncsWaitingForABusySaveHoldNoConnection) {
    const std::string args = R"({"folderId":1,"title":)" + title_json() + "}";
    test::Gate match;
    hold_first("POST", "/api/v1/games/match", match);
    auto first = backend.send("sync_title", args);
    // The first sync is now held at the server and keeps the turn, so the 300 sent next have to
    // wait.
    ASSERT_TRUE(match.wait_for_arrivals(1));

    constexpr std::size_t kWaiting = 300;
    // Counted while the first sync is held, so what that sync has open is already part of the
    // base.
    const std::size_t before = open_descriptors();
    std::vector<std::future<Reply>> waiting;
    for (std::size_t i = 0; i < kWaiting; ++i)
        waiting.push_back(backend.send("sync_title", args));
    // A sync of another save, queued behind them, answers once every one of them waits.
    const Reply other_answer = backend.call("sync_title", other_title_args());
    EXPECT_TRUE(other_answer.json.starts_with(R"({"kind":"committed")")) << other_answer.json;
    const Reply listed = backend.call("list_folders", "{}");
    EXPECT_TRUE(listed.ok) << listed.json;
    // One connection for each waiting sync would add at least 300 descriptors. The margin of 16
    // leaves room for the few that the other commands may open.
    EXPECT_LT(open_descriptors(), before + 16);
    // Listing only reads; adding a folder shows that the store can be written as well while the
    // syncs wait.
    const Reply added = backend.call(
        "add_folder", R"({"path":)" + json::quote((folder.parent_path() / "more").string()) +
                          R"(,"label":"More","platform":"ryujinx"})");
    EXPECT_TRUE(added.ok) << added.json;

    match.release();
    EXPECT_TRUE(first.get().ok);
    for (auto& reply : waiting) {
        // The first sync has uploaded the save by the time the others get their turn, so they have
        // nothing to send.
        const Reply answer = reply.get();
        EXPECT_TRUE(answer.json.starts_with(R"({"kind":"up_to_date")")) << answer.json;
    }
}

// A pull of `theirs` over the tracked title's save, stopped as a kill stops it before its second
// step.
void stop_a_pull(const std::filesystem::path& data_dir, const std::filesystem::path& save,
                 const testing::Tree& theirs) {
    TempDir other;
    testing::write_tree(other.path(), theirs);
    auto archive = testing::archive_bytes(other.path());
    ASSERT_TRUE(archive);
    // The packing is done for its `seen`, which the unpack is given along with the save; the
    // packed archive itself is not used.
    auto packed = pack_hashed_folder_archive(save);
    ASSERT_TRUE(packed);
    UnpackOptions options;
    options.journal_folder = pull_journal_folder(data_dir);
    // Folder 1 and this title id name the tracked save, which is how the start-up can tell where
    // the journal belongs.
    options.journal_key = pull_journal_key(1, "0100000000001000");
    // Step 0 is carried out and the pull stops before step 1, so the save is neither the old nor
    // the new one.
    options.before_step = [](const PassStepView& step) {
        return step.index == 1 ? StepTurn{StepTurn::Do::StopAsKilled} : StepTurn{};
    };
    ASSERT_FALSE(unpack_archive_mirror(*archive, save, packed->seen, options));
}

// Everything posted to `pool` before this has run: it runs its tasks in order on one thread.
void drain(WorkerPool& pool) {
    // The marker runs after the tasks already queued, but a task that one of them posts lands
    // behind it. Such follow-up work needs another drain.
    std::promise<void> ran;
    pool.post([&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The start-up resolves a stopped pull in its save's turn: while a sync of the save holds it,
// the save stays as the kill left it, and the pull is undone once the turn is given up.
TEST(SyncCommandsAtStart, AStoppedPullIsResolvedInItsSavesTurn) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    auto folder = backend.track_saves_folder();
    ASSERT_TRUE(folder);
    const std::filesystem::path save = *folder / "0100000000001000" / "0";
    const testing::Tree old = testing::tree_of(save);
    stop_a_pull(backend.data_dir(), save, {{"a.sav", "theirs"}, {"c.sav", "new"}});
    const testing::Tree stopped = testing::tree_of(save);
    // If the stopped pull had changed nothing, the comparisons below could not tell an undone pull
    // from an untouched save.
    ASSERT_NE(stopped, old);

    // One thread, since `drain` relies on the tasks running in order.
    WorkerPool syncs(1);
    std::optional<SaveSyncTurns::Turn> held;
    // The turn is moved out of the callback so that it stays taken after the callback returns. The
    // save is free, so the callback has run by the time `held` is checked.
    backend.state().sync_turns.when_free(
        save, [&](SaveSyncTurns::Turn turn) { held.emplace(std::move(turn)); });
    ASSERT_TRUE(held);
    resolve_stopped_pulls_at_start(backend.state(), syncs);
    // Twice: the start-up's own task, then anything it posted.
    drain(syncs);
    drain(syncs);
    // The start-up's work has run, but the turn is still held here, so neither the save nor the
    // journal may have been touched.
    EXPECT_EQ(testing::tree_of(save), stopped);
    EXPECT_FALSE(std::filesystem::is_empty(pull_journal_folder(backend.data_dir())));

    // Destroying the turn gives it up. The waiting recovery then goes to the pool, and the drain
    // waits for it.
    held.reset();
    drain(syncs);
    // The undo brings back the whole old tree: `a.sav` has its former text, `c.sav` is absent, and
    // the journal is removed once it has served.
    EXPECT_EQ(testing::tree_of(save), old);
    EXPECT_TRUE(std::filesystem::is_empty(pull_journal_folder(backend.data_dir())));
}

}  // namespace
}  // namespace vorn::commands
