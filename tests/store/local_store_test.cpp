/*
 * Checks the SQLite-backed store of tracked folders and per-title file records, from creating the
 * schema and refusing other versions to many connections sharing one file. The fixture opens a
 * store on a fresh path for each of its tests, while the raw helpers open a plain connection on
 * the same path, so a test can look past the store at the file or damage it on purpose. The
 * migration tests go without the fixture, because they must lay down a file before the store first
 * opens it. The last two tests are about DatabaseTurns, whose read and write turns the connections
 * of one process share.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/local_store.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

using RawDb = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// A plain connection that bypasses the store, to build or inspect files.
RawDb raw_open(const std::filesystem::path& path) {
    // sqlite3_open usually yields a handle even when it fails, and that handle must be closed too,
    // so it is wrapped whatever the result. A failed open shows in the next call on the handle.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    return RawDb(db, &sqlite3_close);
}

// Returns void because ASSERT_EQ leaves by a bare return. A failure marks the test as failed, but
// the caller runs on.
void raw_exec(const std::filesystem::path& path, const char* sql) {
    auto db = raw_open(path);
    ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
}

// Gives the first column of the first row, or -1 when there is no row or the SQL does not prepare:
// the statement then stays null, and stepping it does not answer SQLITE_ROW.
std::int64_t raw_number(const std::filesystem::path& path, const char* sql) {
    auto db = raw_open(path);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr);
    std::int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    // Finalized before db goes out of scope, as sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(stmt);
    return value;
}

// Looks for the two names alone, so the answer is 0, 1 or 2 whatever other tables the file holds.
std::int64_t table_count(const std::filesystem::path& path) {
    return raw_number(path,
                      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('tracked_folders', 'local_files')");
}

class LocalStoreTest : public testing::Test {
protected:
    void SetUp() override {
        auto opened = LocalStore::open(path);
        ASSERT_TRUE(opened) << opened.error().message();
        // Held by pointer so that a test can close the store early with reset().
        store = std::make_unique<LocalStore>(std::move(*opened));
    }
    // A function that returns a value cannot use ASSERT, so a failed insert is reported and the
    // test goes on with an empty folder.
    TrackedFolder add(const std::string& folder_path, std::int64_t at = 1) {
        auto folder = store->add_folder(folder_path, "label", "ryujinx", at);
        EXPECT_TRUE(folder) << folder.error().message();
        return folder.value_or(TrackedFolder{});
    }
    // The optional fields all get a value, and the numbers 1000, 7, 8 and 9 differ, so two columns
    // swapped on the way in or out would show in a comparison.
    static LocalFileUpsert full_record(std::int64_t folder_id, std::string title_id) {
        return {folder_id, std::move(title_id), "Game",    "ab12", 1000, 7,
                8,         "Game Title",        "matched", 9};
    }

    // The order of these members matters: path is built from dir, and destruction runs backwards,
    // so the store closes before dir goes.
    TempDir dir;
    std::filesystem::path path = dir.path() / "vorn.db";
    std::unique_ptr<LocalStore> store;
};

TEST_F(LocalStoreTest, NewFileHasBothTablesAtVersionOneAndReopeningChangesNothing) {
    EXPECT_EQ(table_count(path), 2);
    EXPECT_EQ(raw_number(path, "PRAGMA user_version"), 1);
    add("/a");
    // Closes the fixture's connection, so the opens below meet a file nobody else holds.
    store.reset();
    for (int i = 0; i < 3; ++i) {
        auto again = LocalStore::open(path);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->list_folders()->size(), 1u);
    }
    EXPECT_EQ(raw_number(path, "PRAGMA user_version"), 1);
}

TEST_F(LocalStoreTest, AddedFoldersAreListedOldestFirstWhateverTheirIds) {
    add("/b", 20);
    add("/a", 10);
    add("/c", 30);
    auto folders = store->list_folders();
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->size(), 3u);
    // "/a" was added second and so has id 2, but its time 10 is before the 20 of "/b": the time
    // decides the order.
    EXPECT_EQ((*folders)[0], (TrackedFolder{2, "/a", "label", "ryujinx", 10}));
    EXPECT_EQ((*folders)[1].path, "/b");
    EXPECT_EQ((*folders)[2].path, "/c");
}

TEST_F(LocalStoreTest, DuplicatePathFailsWithSqlitesMessageAndAddsNothing) {
    const TrackedFolder first = add("/saves");
    auto again = store->add_folder("/saves", "other", "cemu", 99);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "db error: UNIQUE constraint failed: tracked_folders.path");
    // Case and a trailing separator make a different path.
    add("/SAVES");
    add("/saves/");
    auto folders = store->list_folders();
    ASSERT_EQ(folders->size(), 3u);
    // The refused insert must not have put "other", "cemu" or 99 into the existing row.
    EXPECT_EQ((*folders)[0], first);
}

TEST_F(LocalStoreTest, FolderIdsAreNotReusedAfterDeletes) {
    add("/a");
    const auto highest = add("/b");
    // The highest row is the one to delete: a plain SQLite rowid is one above the highest left, so
    // "/c" would get this id again.
    ASSERT_TRUE(store->delete_folder(highest.id));
    EXPECT_GT(add("/c").id, highest.id);
}

TEST_F(LocalStoreTest, DeletingAFolderRemovesItsTitleRecordsOnly) {
    const auto gone = add("/gone");
    const auto kept = add("/kept");
    // The same title id in both folders, so a delete that went by title alone would take the kept
    // record as well.
    ASSERT_TRUE(store->upsert_local_file(full_record(gone.id, "0100000000001000")));
    ASSERT_TRUE(store->upsert_local_file(full_record(kept.id, "0100000000001000")));
    // Deleting an id that no folder has succeeds and removes nothing.
    ASSERT_TRUE(store->delete_folder(12345));
    EXPECT_EQ(store->list_folders()->size(), 2u);

    ASSERT_TRUE(store->delete_folder(gone.id));
    EXPECT_FALSE(*store->get_local_file(gone.id, "0100000000001000"));
    EXPECT_TRUE(*store->get_local_file(kept.id, "0100000000001000"));
    // Counted in the file itself, since a row left behind would not show through the store's
    // lookups.
    EXPECT_EQ(raw_number(path, "SELECT count(*) FROM local_files"), 1);
}

TEST_F(LocalStoreTest, UpsertKeepsTheRowAndTakesEveryValueIncludingNone) {
    const auto folder = add("/a");
    ASSERT_TRUE(store->upsert_local_file(full_record(folder.id, "t1")));
    auto first = store->get_local_file(folder.id, "t1");
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (LocalFileRecord{full_record(folder.id, "t1"), (*first)->id}));

    // The empty fields must overwrite 1000, 7, 8 and the rest, not leave the old values standing.
    const LocalFileUpsert cleared{folder.id,    "t1",         "Renamed",    "cd34",
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt};
    ASSERT_TRUE(store->upsert_local_file(cleared));
    auto second = store->get_local_file(folder.id, "t1");
    ASSERT_TRUE(second && *second);
    // The same id as before means that the row was updated in place, not deleted and inserted
    // anew.
    EXPECT_EQ(**second, (LocalFileRecord{cleared, (*first)->id}));
    EXPECT_EQ(raw_number(path, "SELECT count(*) FROM local_files"), 1);
}

TEST_F(LocalStoreTest, UpsertForAnUnknownFolderFailsOnTheForeignKey) {
    // SQLite checks foreign keys only on connections that have this switched on, by default none,
    // so the failure also shows that the store's connection does.
    auto orphan = store->upsert_local_file(full_record(77, "t1"));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "db error: FOREIGN KEY constraint failed");
}

TEST_F(LocalStoreTest, MissingOrUnreadableRecordReadsAsNone) {
    const auto folder = add("/a");
    EXPECT_FALSE(*store->get_local_file(folder.id, "nothing"));

    ASSERT_TRUE(store->upsert_local_file(full_record(folder.id, "t1")));
    ASSERT_TRUE(store->upsert_local_file(full_record(folder.id, "t2")));
    // SQLite takes text in a number's column here, which gives a row that cannot be read back as a
    // record.
    raw_exec(path, "UPDATE local_files SET slot_id = 'not a number' WHERE title_id = 't1'");
    auto unreadable = store->get_local_file(folder.id, "t1");
    // The lookup itself succeeds and holds no record: one bad row reads as missing, and its
    // neighbour t2 is still found.
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(*unreadable);
    EXPECT_TRUE(*store->get_local_file(folder.id, "t2"));
}

TEST(LocalStoreMigration, VersionZeroFileWithAnExistingTableIsRolledBack) {
    TempDir dir;
    const auto path = dir.path() / "vorn.db";
    raw_exec(path, "CREATE TABLE tracked_folders (x INTEGER)");
    auto opened = LocalStore::open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::Db);
    EXPECT_NE(opened.error().detail().find("table tracked_folders already exists"),
              std::string::npos)
        << opened.error().detail();
    // The failed creation leaves neither a new version number nor the second table.
    EXPECT_EQ(raw_number(path, "PRAGMA user_version"), 0);
    EXPECT_EQ(raw_number(path, "SELECT count(*) FROM sqlite_master WHERE name = 'local_files'"), 0);
}

TEST(LocalStoreMigration, UnknownVersionsAreRefusedAndTheFileLeftUntouched) {
    struct Case {
        const char* version;
        const char* detail;
    };
    // 2 is one above the version a new file gets, and -1 is possible because user_version is a
    // signed number.
    for (const Case& c : {
             Case{"2", "database schema version 2 is newer than this build supports (1)"},
             Case{"-1", "unknown database schema version -1"},
         }) {
        TempDir dir;
        const auto path = dir.path() / "vorn.db";
        raw_exec(path, ("CREATE TABLE future (x); INSERT INTO future VALUES (1); "
                        "PRAGMA user_version = " +
                        std::string(c.version))
                           .c_str());
        // Comparing the whole file also catches a change in its header, such as another journal
        // mode, which no count of tables would show.
        const std::string before = read_text(path);
        auto opened = LocalStore::open(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), AppError::db(c.detail));
        EXPECT_EQ(read_text(path), before);
        EXPECT_EQ(table_count(path), 0);
    }
}

TEST(LocalStoreMigration, PathThatSqliteCannotOpenIsADbError) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "vorn.db");
    // A directory where the file should be, and a name with the byte 0xff, which never occurs in
    // UTF-8.
    const std::filesystem::path cases[] = {dir.path() / "vorn.db", dir.path() / "bad\xff.db"};
    for (const auto& path : cases) {
        auto opened = LocalStore::open(path);
        ASSERT_FALSE(opened) << path;
        EXPECT_EQ(opened.error().kind(), ErrorKind::Db);
    }
}

// Connections of one process, each writing and reading at once as commands do: with the
// turns shared none of them meets the file locked, however many there are.
TEST_F(LocalStoreTest, TwoHundredConnectionsSharingTurnsNeverFindTheFileLocked) {
    constexpr std::size_t kConnections = 200;
    constexpr int kWrites = 2;
    DatabaseTurns turns;
    // One string per thread, all made beforehand, so the threads write without a lock and nothing
    // is moved under them.
    std::vector<std::string> failures(kConnections);
    {
        // The inner scope joins the threads at its end, before the failures are read.
        std::vector<std::jthread> connections;
        for (std::size_t c = 0; c < kConnections; ++c) {
            connections.emplace_back([&, c, &failure = failures[c]] {
                auto own = LocalStore::open(path, turns);
                if (!own) {
                    failure = own.error().message();
                    return;
                }
                for (int w = 0; w < kWrites && failure.empty(); ++w) {
                    // Connection 3, write 1 gives "/3/1": no two adds share a path, which would
                    // fail on the unique constraint instead of on a lock.
                    const std::string at = "/" + std::to_string(c) + "/" + std::to_string(w);
                    auto added = own->add_folder(at, "label", "cemu", w);
                    // A failed add is handed on as the upsert's error, so one check covers both.
                    auto upserted = added ? own->upsert_local_file(full_record(added->id, at))
                                          : Result<void>(fail(added.error()));
                    auto listed = own->list_folders();
                    if (!upserted) failure = upserted.error().message();
                    if (!listed) failure = listed.error().message();
                }
            });
        }
    }
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
    // 200 connections with 2 writes each must leave 400 rows.
    EXPECT_EQ(raw_number(path, "SELECT count(*) FROM local_files"), kConnections * kWrites);
}

// Reads that overlap, so that one runs at every moment, must still let a waiting write in.
TEST(DatabaseTurns, AWaitingWriteGetsItsTurnUnderSteadyReads) {
    DatabaseTurns turns;
    std::atomic<bool> written = false;
    std::atomic<bool> reading = false;
    {
        std::vector<std::jthread> readers;
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&](std::stop_token stop) {
                while (!written && !stop.stop_requested()) {
                    // The turn is held through the sleep, which makes the four readers overlap.
                    const auto turn = turns.read();
                    reading = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
        // The write is started only after a read has had its turn, so it really has to wait its
        // way in.
        while (!reading)
            std::this_thread::yield();
        auto write = std::async(std::launch::async, [&] {
            const auto turn = turns.write();
            written = true;
        });
        EXPECT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Needed when the wait above timed out: the future's destructor blocks until the write is
        // through, and the readers would otherwise loop on and keep it out.
        for (auto& reader : readers)
            reader.request_stop();
    }
}

}  // namespace
}  // namespace vorn
