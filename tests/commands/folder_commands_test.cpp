/*
 * Drives the folder commands through the back end and compares whole JSON replies, so the order of
 * keys and the exact error text are pinned too. Where a test needs rows that the commands cannot
 * make, such as chosen times or title records, it opens the same vorn.db directly with LocalStore
 * while the back end runs. The deletion test also stages stopped pulls to leave journals on disk,
 * then checks which of them survive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "archive/content_hash.hpp"
#include "archive/pass_seams.hpp"
#include "backend_fixture.hpp"
#include "commands/folder_commands.hpp"
#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "store/local_store.hpp"
#include "sync/pull_journal.hpp"
#include "sync/sync_context.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unpack_as_found.hpp"

namespace vorn::commands {
namespace {

// The journal's file name: the hash of its key.
std::string journal_name(std::string_view key) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

// Both values go through json::quote, so even an odd platform or path reaches the command as valid
// JSON, and a refusal comes from the command's own check.
std::string add_args(std::string_view path, std::string_view platform = "ryujinx") {
    return R"({"path":)" + json::quote(path) + R"(,"label":"L","platform":)" +
           json::quote(platform) + "}";
}

TEST(FolderCommands, AddedFolderIsAnsweredAsStoredAndListedTheSame) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    // The command takes the time itself, so the test can only bracket it. Both bounds go through
    // epoch_ms_at and equality is allowed, since all three readings may fall in the same
    // millisecond.
    const auto before = epoch_ms_at(std::chrono::system_clock::now());
    // The folder does not exist and the label is empty; both are accepted and stored as given.
    const Reply added = backend.call("add_folder", R"({"path":"/no/such dir","label":"",)"
                                                   R"("platform":"cemu"})");
    const auto after = epoch_ms_at(std::chrono::system_clock::now());
    ASSERT_TRUE(added.ok) << added.json;

    auto parsed = json::parse(added.json);
    ASSERT_TRUE(parsed);
    const json::Value* time = parsed->find("added_at_epoch_ms");
    ASSERT_NE(time, nullptr);
    EXPECT_GE(time->signed_value, before);
    EXPECT_LE(time->signed_value, after);
    // The time just read is put back into the expected text, so everything around it is compared
    // byte for byte.
    EXPECT_EQ(added.json, R"({"id":1,"path":"/no/such dir","label":"","platform":"cemu",)"
                          R"("added_at_epoch_ms":)" +
                              std::to_string(time->signed_value) + "}");
    EXPECT_EQ(backend.call("list_folders"), value("[" + added.json + "]"));
}

TEST(FolderCommands, UnsupportedPlatformsAreRefusedBeforeTheStoreIsOpened) {
    // Not started: opening the store would answer "db not initialized".
    Backend backend;
    // Names must match exactly: another case or a trailing space is refused, and the message
    // repeats the value unchanged.
    for (const char* platform : {"Cemu", "RYUJINX", "", "switch", "cemu "}) {
        EXPECT_EQ(backend.call("add_folder", add_args("/p", platform)),
                  rejected(R"({"kind":"bad_input","message":"bad input: unsupported platform: )" +
                           std::string(platform) + R"("})"));
    }
    // A supported platform gets past that check and fails at the unopened store, which shows that
    // the refusals above came first.
    EXPECT_EQ(backend.call("add_folder", add_args("/p")),
              rejected(R"({"kind":"internal","message":"internal: db not initialized"})"));
}

TEST(FolderCommands, ASecondFolderWithTheSamePathIsRefusedByTheStore) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    const Reply first = backend.call("add_folder", add_args("/saves"));
    ASSERT_TRUE(first.ok);

    // The platform differs from the first folder's, yet the add is refused: the path alone
    // decides.
    EXPECT_EQ(backend.call("add_folder", add_args("/saves", "cemu")),
              rejected(R"({"kind":"db","message":"db error: UNIQUE constraint failed: )"
                       R"(tracked_folders.path"})"));
    // Paths are compared as text, so another case or a trailing slash makes a separate folder.
    EXPECT_TRUE(backend.call("add_folder", add_args("/Saves")).ok);
    EXPECT_TRUE(backend.call("add_folder", add_args("/saves/")).ok);

    // The first row still reads as it was answered, so the refused add did not change its
    // platform.
    const Reply listed = backend.call("list_folders");
    EXPECT_TRUE(listed.json.starts_with("[" + first.json + ",")) << listed.json;
}

TEST(FolderCommands, ListingAnswersOldestFirstOrAnEmptyArray) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    EXPECT_EQ(backend.call("list_folders"), value("[]"));
    {
        // The rows are written directly because add_folder stamps the current time. Ids 1, 2, 3
        // get times 30, 10, 20, so the expected order 2, 3, 1 cannot come from the ids.
        auto store = LocalStore::open(backend.data_dir() / "vorn.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->add_folder("/c", "C", "cemu", 30));
        ASSERT_TRUE(store->add_folder("/a", "A", "ryujinx", 10));
        ASSERT_TRUE(store->add_folder("/b", "B", "cemu", 20));
    }
    EXPECT_EQ(
        backend.call("list_folders"),
        value(R"([{"id":2,"path":"/a","label":"A","platform":"ryujinx","added_at_epoch_ms":10},)"
              R"({"id":3,"path":"/b","label":"B","platform":"cemu","added_at_epoch_ms":20},)"
              R"({"id":1,"path":"/c","label":"C","platform":"cemu","added_at_epoch_ms":30}])"));
}

// A pull of a save, stopped as a kill stops it, whose journal names it by `key`.
void stop_a_pull(const std::filesystem::path& journals, std::string_view key,
                 const std::filesystem::path& save) {
    testing::write_tree(save, {{"a.sav", "old a"}, {"b.sav", "old b"}});
    TempDir other;
    testing::write_tree(other.path(), {{"a.sav", "new a"}, {"b.sav", "new b"}});
    auto archive = testing::archive_bytes(other.path());
    ASSERT_TRUE(archive);
    UnpackOptions options;
    options.journal_folder = journals;
    options.journal_key = std::string(key);
    // Steps count from 0: step 0 is carried out and the pull stops before step 1, leaving the save
    // half changed and the journal on disk.
    options.before_step = [](const PassStepView& step) {
        return step.index == 1 ? StepTurn{StepTurn::Do::StopAsKilled} : StepTurn{};
    };
    // The stopped unpack has to report failure. A failed ASSERT in this helper ends only the
    // helper; the calling test goes on.
    ASSERT_FALSE(test::unpack_archive_mirror_as_found(*archive, save, options));
}

// The folder's records go with it, and so do the journals of its stopped pulls, which nothing
// would resolve any more; another folder's stay.
TEST(FolderCommands, DeletingAFolderTakesItsTitleRecordsAndStoppedPullsWithIt) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    // The adds get ids 1 and 2 in this order, and the record, the journal keys and the delete
    // below rely on that.
    ASSERT_TRUE(backend.call("add_folder", add_args("/keep")).ok);
    ASSERT_TRUE(backend.call("add_folder", add_args("/drop")).ok);
    {
        auto store = LocalStore::open(backend.data_dir() / "vorn.db");
        ASSERT_TRUE(store);
        LocalFileUpsert record;
        record.folder_id = 2;
        record.title_id = "t";
        record.display_name = "T";
        ASSERT_TRUE(store->upsert_local_file(record));
    }
    const std::filesystem::path journals = pull_journal_folder(backend.data_dir());
    TempDir saves;
    stop_a_pull(journals, pull_journal_key(1, "t"), saves.path() / "kept");
    stop_a_pull(journals, pull_journal_key(2, "t"), saves.path() / "dropped");
    // Title "u" has no record in the store, so its journal must be found by the folder and not by
    // way of the title records.
    stop_a_pull(journals, pull_journal_key(2, "u"), saves.path() / "dropped too");

    EXPECT_EQ(backend.call("delete_folder", R"({"id":2})"), value("null"));
    // Deleting an id that does not exist is no error and answers null as well.
    EXPECT_EQ(backend.call("delete_folder", R"({"id":99})"), value("null"));

    auto store = LocalStore::open(backend.data_dir() / "vorn.db");
    ASSERT_TRUE(store);
    // The outer result tells whether the read worked, the inner one whether there is a record.
    auto record = store->get_local_file(2, "t");
    ASSERT_TRUE(record);
    EXPECT_FALSE(*record);
    auto folders = store->list_folders();
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_EQ((*folders)[0].path, "/keep");
    EXPECT_EQ(names_in(journals), std::vector<std::string>{journal_name(pull_journal_key(1, "t"))});
}

// Each command opens its own connection; in one process they take turns at the file instead of
// outwaiting each other's locks.
TEST(FolderCommands, TwoHundredStoreCommandsSentAtOnceAllAnswer) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    std::vector<std::future<Reply>> calls;
    // Every fourth call lists and the others add, which makes 50 listings and 150 adds. Each added
    // path is different, so the unique path rule refuses none of them.
    for (int i = 0; i < 200; ++i) {
        calls.push_back(i % 4 == 3
                            ? backend.send("list_folders")
                            : backend.send("add_folder", add_args("/saves/" + std::to_string(i))));
    }
    for (auto& call : calls) {
        const Reply reply = call.get();
        EXPECT_TRUE(reply.ok) << reply.json;
    }
    auto listed = json::parse(backend.call("list_folders").json);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->items.size(), 150u);
}

TEST(FolderCommands, TimeAddedIsWholeMillisecondsAndZeroBefore1970) {
    using std::chrono::system_clock;
    using namespace std::chrono_literals;
    const system_clock::time_point epoch{};
    EXPECT_EQ(epoch_ms_at(epoch), 0);
    // 1 s and 999.9 ms make 1999.9 ms, and the fraction is dropped, not rounded up to 2000.
    EXPECT_EQ(epoch_ms_at(epoch + 1s + 999'900us), 1999);
    EXPECT_EQ(epoch_ms_at(epoch - 1ns), 0);
    // Dropping the fraction would already turn 1 ns before the epoch into 0; a whole year before
    // it shows that negative times are raised to 0.
    EXPECT_EQ(epoch_ms_at(epoch - 24h * 365), 0);
}

}  // namespace
}  // namespace vorn::commands
