// What a script in the page can do to the program through the database plugin: nothing that
// outlives its statement, reaches the program's own files, or holds the program's store.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "json/json_value.hpp"
#include "shell/plugins/sql.hpp"
#include "store/local_store.hpp"
#include "test_support/files.hpp"
#include "test_support/read_lock.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<json::Value> kNoValues;
constexpr std::string_view kStore = "sqlite:vorn.db";
// Never ends, and reads the store, so it holds the store's read lock while it runs.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
    "SELECT count(*) FROM c WHERE x > (SELECT count(*) FROM tracked_folders)";

class PageDatabases : public testing::Test {
protected:
    TempDir dir;
    fs::path data = dir.path() / "data";
    void SetUp() override {
        fs::create_directories(data);
        ASSERT_TRUE(LocalStore::open(data / "vorn.db"));
    }

    SqlPlugin plugin(std::chrono::milliseconds limit = SqlPlugin::kStatementLimit) const {
        return SqlPlugin([data = data]() -> Result<fs::path> { return data; }, limit);
    }

    // The program's own use of the store, as a folder command makes it.
    void expect_store_works(std::string_view path) const {
        auto store = LocalStore::open(data / "vorn.db");
        ASSERT_TRUE(store) << store.error().message();
        auto added = store->add_folder(std::string(path), "", "cemu", 1);
        ASSERT_TRUE(added) << added.error().message();
        EXPECT_TRUE(store->list_folders());
    }

    void wait_until_the_store_is_read() const { wait_until_read_by_another(data / "vorn.db"); }
};

TEST_F(PageDatabases, TheProgramsOwnFilesAreNeverOpenedOrMade) {
    fs::create_symlink(data / "session.json", data / "saved.db");
    // The token key lies beside the data directory, in the per-user data folder.
    const fs::path key = dir.path() / "vorn-keys" / "session-token.key";
    fs::create_directories(key.parent_path());
    write_text(key, std::string(32, 'k'));
    fs::create_symlink(key, data / "key.db");
    SqlPlugin sql = plugin();
    for (const char* db :
         {"sqlite:session.json", "sqlite:settings.json", "sqlite:./session.json", "sqlite:saved.db",
          "sqlite:session.json/", "sqlite:key.db", "sqlite:../vorn-keys/session-token.key"}) {
        auto loaded = sql.load(db);
        ASSERT_FALSE(loaded) << db;
        EXPECT_EQ(loaded.error().kind(), ErrorKind::BadInput) << db;
    }
    EXPECT_EQ(sql.load("sqlite:session.json").error().message(),
              "bad input: not a database but the program's own file: session.json");
    EXPECT_EQ(names_in(data), (std::vector<std::string>{"key.db", "saved.db", "vorn.db"}));
    EXPECT_EQ(read_text(key), std::string(32, 'k'));

    // Nor when they are there: their bytes stay as they are.
    write_text(data / "settings.json", "{\n  \"base_url\": null\n}");
    EXPECT_FALSE(sql.load("sqlite:settings.json"));
    EXPECT_EQ(read_text(data / "settings.json"), "{\n  \"base_url\": null\n}");
    EXPECT_TRUE(sql.load(kStore));
}

// Each would act beyond its statement: on the heap of the whole process, on the locking of the
// store, on the store's file, or on a pointer. All are refused while preparing, before any
// part of them has taken effect, in either command.
TEST_F(PageDatabases, StatementsThatActBeyondThemselvesAreRefused) {
    SqlPlugin sql = plugin();
    ASSERT_TRUE(sql.load(kStore));
    const std::vector<json::Value> eight_bytes = json::parse(R"(["AAAAAAAA"])")->items;
    const std::string tokenizer = "db error: not authorized to use function: fts3_tokenizer";
    struct Case {
        std::string query;
        std::vector<json::Value> values = {};
        std::string refusal = "db error: not authorized";
    };
    const Case refused[] = {
        {"PRAGMA hard_heap_limit = 1"},
        {"PRAGMA soft_heap_limit = 1"},
        {"PRAGMA hard_heap_limit"},
        {"PRAGMA locking_mode = EXCLUSIVE"},
        {"PRAGMA main.locking_mode(exclusive)"},
        {"PRAGMA optimize"},
        {"PRAGMA optimize(0xfffe)"},
        {"PRAGMA shrink_memory"},
        {"PRAGMA wal_checkpoint"},
        {"PRAGMA cache_size = 1"},
        {"PRAGMA cache_size(1)"},
        {"PRAGMA query_only = 1"},
        {"PRAGMA busy_timeout = 0"},
        {"PRAGMA user_version = 7"},
        {"PRAGMA journal_mode = WAL"},
        {"PRAGMA cache_size = 1; SELECT 1"},
        {"SELECT * FROM pragma_optimize(65534)"},
        {"SELECT hex(fts3_tokenizer('simple'))", {}, tokenizer},
        {"SELECT fts3_tokenizer('simple', ?)", eight_bytes, tokenizer},
        {"SELECT fts3_tokenizer('simple', x'0000000000000000')", {}, tokenizer},
        {"SELECT load_extension('/tmp/x.so')",
         {},
         "db error: not authorized to use function: load_extension"},
    };
    for (const Case& c : refused) {
        auto selected = sql.select(kStore, c.query, c.values);
        ASSERT_FALSE(selected) << c.query;
        EXPECT_EQ(selected.error().message(), c.refusal) << c.query;
        EXPECT_FALSE(sql.execute(kStore, c.query, c.values)) << c.query;
    }
    // Pragmas that only read still answer, this connection's settings among them unchanged.
    const std::pair<const char*, const char*> reading[] = {
        {"PRAGMA cache_size", R"([{"cache_size":-2000}])"},
        {"PRAGMA query_only", R"([{"query_only":0}])"},
        {"PRAGMA user_version", R"([{"user_version":1}])"},
        {"PRAGMA quick_check(1)", R"([{"quick_check":"ok"}])"},
        {"SELECT count(*) AS n FROM pragma_table_info('tracked_folders')", R"([{"n":5}])"},
    };
    for (auto [query, rows] : reading) {
        auto answer = sql.select(kStore, query, kNoValues);
        ASSERT_TRUE(answer) << query << ": " << answer.error().message();
        EXPECT_EQ(*answer, rows) << query;
    }
    auto table_info = sql.select(kStore, "PRAGMA table_info(tracked_folders)", kNoValues);
    ASSERT_TRUE(table_info) << table_info.error().message();
    EXPECT_NE(table_info->find(R"("name":"path")"), std::string::npos);

    // The store answers at once, with no lock or heap limit left behind.
    const auto start = std::chrono::steady_clock::now();
    expect_store_works("/saves");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(PageDatabases, AnEndlessSelectStopsAtItsLimitAndNeverHoldsTheStoreBack) {
    SqlPlugin sql = plugin(300ms);
    ASSERT_TRUE(sql.load(kStore));
    auto endless =
        std::async(std::launch::async, [&] { return sql.select(kStore, kEndless, kNoValues); });
    wait_until_the_store_is_read();
    // Waits for the read lock to go, which the limit guarantees well before the store gives up.
    expect_store_works("/saves");
    auto answer = endless.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "db error: the statement ran longer than its limit of 300 ms");
    EXPECT_EQ(sql.select(kStore, "SELECT count(*) AS n FROM tracked_folders", kNoValues).value(),
              R"([{"n":1}])");
}

// Closing one database or all of them stops what runs on it at once, and the statements that
// waited behind it, rather than the limit (here far away) doing so.
TEST_F(PageDatabases, ClosingStopsTheStatementsOfItsDatabase) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "close every database" : "close the store");
        SqlPlugin sql = plugin(10min);
        ASSERT_TRUE(sql.load(kStore));
        auto first =
            std::async(std::launch::async, [&] { return sql.select(kStore, kEndless, kNoValues); });
        wait_until_the_store_is_read();
        auto behind = std::async(std::launch::async,
                                 [&] { return sql.select(kStore, "SELECT 1", kNoValues); });
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sql.close(all ? std::nullopt : std::optional(kStore)).value(), "true");
        const std::string stopped = "db error: the statement was stopped: its database was closed";
        EXPECT_EQ(first.get().error().message(), stopped);
        auto second = behind.get();
        ASSERT_FALSE(second);
        // It may not have reached the database before it was closed.
        EXPECT_TRUE(second.error().message() == stopped ||
                    second.error().message() == "bad input: database sqlite:vorn.db is not loaded")
            << second.error().message();
        expect_store_works(all ? "/all" : "/one");
    }
}

}  // namespace
}  // namespace vorn::shell
