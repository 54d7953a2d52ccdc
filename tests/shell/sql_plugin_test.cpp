// What a script in the page can do to the program through the database plugin: nothing that
// outlives its statement, reaches the program's own files, or holds the program's store.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"
#include "page_sql_calls.hpp"
#include "platform/thread_budget.hpp"
#include "shell/plugins/sql.hpp"
#include "statement_starter.hpp"
#include "store/local_store.hpp"
#include "test_support/child_processes.hpp"
#include "test_support/files.hpp"
#include "test_support/read_lock.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<json::Value> kNoValues;
constexpr std::string_view kStore = "sqlite:vorn.db";
// Never ends, and reads the store, so it holds the store's read lock while it runs.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
    "SELECT count(*) FROM c WHERE x > (SELECT count(*) FROM tracked_folders)";
// Reads the store when the statement starts, so it holds the store's read lock while it runs.
constexpr std::string_view kReadingTheStore = "(SELECT count(*) FROM tracked_folders) >= 0";

// Tables c1 to cN, each the product of the one before with itself: preparing the statement
// copies each table into the next twice, so its memory doubles at every level.
std::string doubling_chain(int levels) {
    std::string query = "WITH c0(x) AS (SELECT 1)";
    for (int i = 1; i <= levels; ++i) {
        const std::string before = "c" + std::to_string(i - 1);
        query += ", c" + std::to_string(i) + "(x) AS (SELECT a.x FROM " + before + " a, " + before +
                 " b)";
    }
    return query + " SELECT count(*) AS n FROM c" + std::to_string(levels);
}

// The process that started after `before` was taken, once there is one.
pid_t the_new_child(const std::vector<pid_t>& before) {
    for (;;) {
        std::vector<pid_t> started;
        std::ranges::set_difference(child_processes(), before, std::back_inserter(started));
        if (!started.empty()) return started.front();
        std::this_thread::sleep_for(1ms);
    }
}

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

    // Until a statement that `running` answers reads the store.
    void wait_until_the_store_is_read(const std::future<Result<std::string>>& running) const {
        wait_until_read_by_another(data / "vorn.db", [&running] {
            return running.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        });
    }

    // `query` on the store ends at the limit of 300 ms of `sql`, and the store's own write at
    // `path`, made while it holds the read lock, gets it.
    void expect_ended_at_the_limit_while_the_store_writes(SqlPlugin& sql, const std::string& query,
                                                          std::string_view path) const {
        auto running =
            std::async(std::launch::async, [&] { return sql.select(kStore, query, kNoValues); });
        wait_until_the_store_is_read(running);
        expect_store_works(path);
        auto answer = running.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(),
                  "db error: the statement ran longer than its limit of 300 ms");
    }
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

// SQLite reads a file name up to a NUL, and opening would make any file that is missing: an
// empty session file stops every later start, and a store's side file opened alone confuses it.
TEST_F(PageDatabases, LoadOpensOnlyExistingDatabasesByPlainNamesAndMakesNothing) {
    SqlPlugin sql = plugin();
    using namespace std::string_literals;
    const std::pair<std::string, std::string> refused[] = {
        {"sqlite:session.json\0"s, "bad input: a database name may hold no control character"},
        {"sqlite:notes.db\0.x"s, "bad input: a database name may hold no control character"},
        {"sqlite:notes\n.db", "bad input: a database name may hold no control character"},
        {"sqlite:notes\x7f.db", "bad input: a database name may hold no control character"},
        {"sqlite:notes\xff.db", "bad input: a database name must be UTF-8"},
        {"sqlite:vorn.db-journal",
         "bad input: not a database but a database's side file: "
         "vorn.db-journal"},
        {"sqlite:vorn.db-wal", "bad input: not a database but a database's side file: vorn.db-wal"},
        {"sqlite:vorn.db-shm", "bad input: not a database but a database's side file: vorn.db-shm"},
        {"sqlite:missing.db", "bad input: no database file sqlite:missing.db"},
        {"sqlite:sub/missing.db", "bad input: no database file sqlite:sub/missing.db"},
    };
    for (const auto& [db, refusal] : refused) {
        auto loaded = sql.load(db);
        ASSERT_FALSE(loaded) << db;
        EXPECT_EQ(loaded.error().message(), refusal) << db;
    }
    EXPECT_EQ(names_in(data), std::vector<std::string>{"vorn.db"});
    EXPECT_TRUE(sql.load(kStore));
}

// Each holds a file and a page cache, so only a few are open at once; closing one makes room.
TEST_F(PageDatabases, OnlyAFewDatabasesAreLoadedAtOnce) {
    SqlPlugin sql = plugin();
    std::vector<std::string> names;
    for (std::size_t i = 0; i <= SqlPlugin::kMaxLoaded; ++i) {
        write_text(data / ("page" + std::to_string(i) + ".db"), "");
        names.push_back("sqlite:page" + std::to_string(i) + ".db");
    }
    for (std::size_t i = 0; i < SqlPlugin::kMaxLoaded; ++i)
        ASSERT_TRUE(sql.load(names[i])) << names[i];
    auto one_more = sql.load(names.back());
    ASSERT_FALSE(one_more);
    EXPECT_EQ(one_more.error().message(),
              "bad input: at most 4 databases may be loaded at once; close one first");
    EXPECT_FALSE(sql.load(SqlPlugin::kInMemory));
    // One already loaded is no new one.
    EXPECT_TRUE(sql.load(names.front()));
    ASSERT_TRUE(sql.close(names.front()));
    EXPECT_TRUE(sql.load(names.back()));
}

// SQLite looks at the time limit only between steps, so a step must never be long: each form
// that made one run for seconds or hours is refused at once by the limits on the connection,
// although the time limit here is far away.
TEST_F(PageDatabases, FormsThatMakeOneStepLongAreRefusedAtOnce) {
    SqlPlugin sql = plugin(10min);
    ASSERT_TRUE(sql.load(kStore));
    std::string thirty_three_calls = "SELECT abs(1)";
    for (int i = 1; i < 33; ++i)
        thirty_three_calls += " + abs(1)";
    std::string nested_replace = "'ab'";
    for (int i = 0; i < 20; ++i)
        nested_replace = "replace(" + nested_replace + ", 'a', 'aaaa')";
    std::string hundred_and_one_columns = "SELECT 0";
    for (int i = 1; i <= 100; ++i)
        hundred_and_one_columns += ", " + std::to_string(i);
    const json::Value long_value = json::parse("[\"" + std::string(65537, 'v') + "\"]")->items[0];
    const std::string too_big = "db error: string or blob too big";
    const struct {
        std::string query;
        std::vector<json::Value> values;
        std::string refusal;
    } cases[] = {
        {"SELECT zeroblob(100000000)", {}, too_big},
        {"SELECT length(zeroblob(50000000)) AS n", {}, too_big},
        {"WITH RECURSIVE r(s) AS (SELECT 'x' UNION ALL SELECT s || s FROM r) "
         "SELECT length(s) FROM r",
         {},
         too_big},
        {"SELECT length(" + nested_replace + ")", {}, too_big},
        {"SELECT printf('%.*c', 60000, 'a') LIKE ('%' || printf('%.*c', 40000, 'a') || 'b')",
         {},
         "db error: LIKE or GLOB pattern too complex"},
        {"SELECT length(?)", {long_value}, too_big},
        {thirty_three_calls, {}, "db error: the statement calls more than 32 functions"},
        {hundred_and_one_columns, {}, "db error: too many columns in result set"},
        {"SELECT '" + std::string(10'000, 'x') + "'", {}, "db error: statement too long"},
    };
    for (const auto& c : cases) {
        auto answer = sql.select(kStore, c.query, c.values);
        ASSERT_FALSE(answer) << c.query.substr(0, 80);
        EXPECT_EQ(answer.error().message(), c.refusal) << c.query.substr(0, 80);
    }
    // Within the bounds the same forms answer.
    EXPECT_EQ(sql.select(kStore,
                         "SELECT printf('%.*c', 60000, 'a') LIKE ('%' || printf('%.*c', 100, "
                         "'a') || 'b') AS m",
                         kNoValues)
                  .value(),
              R"([{"m":0}])");
    EXPECT_EQ(
        sql.select(kStore, thirty_three_calls.substr(0, thirty_three_calls.rfind(" +")) + " AS n",
                   kNoValues)
            .value(),
        R"([{"n":32}])");
    expect_store_works("/after");
}

// Rows of the costliest calls the bounds allow, on and on: each step stays short, so the time
// limit ends the statement, and the store, waiting for its read lock meanwhile, gets it.
TEST_F(PageDatabases, CostlyStepsWithinTheBoundsStillEndAtTheLimit) {
    SqlPlugin sql = plugin(300ms);
    ASSERT_TRUE(sql.load(kStore));
    const std::string costly =
        "WITH t(x) AS (SELECT printf('%.*c', 65000, 'a')), "
        "n(y) AS (SELECT substr(x, 1, 32000) || 'b' FROM t), "
        "c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) "
        "SELECT count(*) FROM c, t, n "
        "WHERE instr(x, y) + instr(x, y) + instr(x, y) + instr(x, y) > "
        "(SELECT count(*) FROM tracked_folders) + i";
    expect_ended_at_the_limit_while_the_store_writes(sql, costly, "/during");
}

// The rows are built within the answer's limit of bytes, which holds for the web process that
// receives them too, and within the time limit.
TEST_F(PageDatabases, AnAnswerLargerThanItsLimitIsRefused) {
    SqlPlugin sql = plugin(10min);
    ASSERT_TRUE(sql.load(SqlPlugin::kInMemory));
    const auto rows_of = [](int count) {
        return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c LIMIT " +
               std::to_string(count) + ") SELECT zeroblob(60000) AS b FROM c";
    };
    // Each row is a blob of 60000 bytes, written as 120002 bytes of JSON.
    auto small = sql.select(SqlPlugin::kInMemory, rows_of(30), kNoValues);
    ASSERT_TRUE(small) << small.error().message();
    EXPECT_GT(small->size(), 30u * 120'000);
    auto large = sql.select(SqlPlugin::kInMemory, rows_of(1'000'000), kNoValues);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message(),
              "db error: the rows come to more than the answer's limit of 4194304 bytes");
    auto endless = sql.select(SqlPlugin::kInMemory,
                              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) "
                              "SELECT i FROM c",
                              kNoValues);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(),
              "db error: the rows come to more than the answer's limit of 4194304 bytes");
}

// Forms that every bound inside SQLite lets through, each holding the store's read lock while
// it runs: a row that takes about two seconds, one that takes half a minute, and rows of that
// kind on and on. Each is ended at its limit, and the store's own write, waiting for the lock
// meanwhile, gets it.
TEST_F(PageDatabases, CostlyStatementsWithinEveryBoundEndAtTheLimitWhileTheStoreWrites) {
    // Each of 60000 characters is looked for among a set of 5001 before it is trimmed: most of
    // a second a call.
    const std::string text_and_set =
        "s(x, y) AS (SELECT printf('%.*c', 60000, 'a'), printf('%.*c', 5000, 'b') || 'a')";
    const std::string family = "ltrim(x, y) || rtrim(x, y) || trim(x, y)";
    // 28 trims, 2 printf, length and count: as many functions as a statement may name.
    std::string trims = "ltrim(x, y)";
    for (int i = 1; i < 28; ++i)
        trims += " || rtrim(x, y)";
    const std::string reading(kReadingTheStore);
    const struct {
        const char* form;
        std::string query;
    } cases[] = {
        {"each of the trim family with a long set",
         "WITH " + text_and_set + " SELECT length(" + family + ") AS n FROM s WHERE " + reading},
        {"28 such calls in one row",
         "WITH " + text_and_set + " SELECT length(" + trims + ") AS n FROM s WHERE " + reading},
        {"one such call a row, endlessly",
         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c), " + text_and_set +
             " SELECT count(*) FROM c, s WHERE ltrim(x, y || i) = '' AND " + reading},
    };
    SqlPlugin sql = plugin(300ms);
    ASSERT_TRUE(sql.load(kStore));
    int written = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        expect_ended_at_the_limit_while_the_store_writes(sql, c.query,
                                                         "/during" + std::to_string(++written));
    }
}

// Preparing this chain would need gigabytes: the statement stops at its memory limit, with the
// time limit far away, and the store is not held back.
TEST_F(PageDatabases, AStatementThatNeedsTooMuchMemoryWhilePreparedStopsAtTheMemoryLimit) {
    SqlPlugin sql = plugin(10min);
    ASSERT_TRUE(sql.load(kStore));
    auto answer = sql.select(kStore, doubling_chain(24), kNoValues);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "db error: the statement needs more memory than its limit of 64 MiB");
    expect_store_works("/after");
}

// SQLite looks at nothing while it prepares a statement; the statement's own process is ended
// all the same, and nothing of it is left.
TEST_F(PageDatabases, ClosingStopsAStatementWhileItIsPrepared) {
    SqlPlugin sql = plugin(10min);
    ASSERT_TRUE(sql.load(SqlPlugin::kInMemory));
    const auto before = child_processes();
    auto preparing = std::async(std::launch::async, [&] {
        return sql.select(SqlPlugin::kInMemory, doubling_chain(24), kNoValues);
    });
    // Starting takes a few milliseconds of processor time; the chain takes most of a second to
    // reach the memory limit.
    const pid_t helper = the_new_child(before);
    while (processor_time(helper) < 100ms)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sql.close(SqlPlugin::kInMemory).value(), "true");
    auto answer = preparing.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(),
              "db error: the statement was stopped: its database was closed");
    EXPECT_EQ(child_processes(), before);
}

// A statement runs in a process of its own that holds its database and nothing else of the
// program's: no other descriptor, no environment, no argument but its time limit.
TEST_F(PageDatabases, AStatementsProcessHoldsItsDatabaseAndNothingElseOfTheProgram) {
    // Opened without close-on-exec, as another thread might at any moment.
    const int stray = ::dup(STDERR_FILENO);
    ASSERT_GE(stray, 3);
    ScopedEnv secret("VORN_TEST_SECRET", "token");
    SqlPlugin sql = plugin(10min);
    ASSERT_TRUE(sql.load(kStore));
    const auto before = child_processes();
    auto endless =
        std::async(std::launch::async, [&] { return sql.select(kStore, kEndless, kNoValues); });
    wait_until_the_store_is_read(endless);
    ::close(stray);
    const pid_t helper = the_new_child(before);

    EXPECT_EQ(nul_separated(helper, "cmdline"),
              (std::vector<std::string>{"vorn-sql", "--vorn-sql-statement", "600000"}));
    EXPECT_TRUE(nul_separated(helper, "environ").empty());
    const std::vector<int> fds = open_descriptors(helper);
    ASSERT_GE(fds.size(), 4u);
    EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(descriptor_target(helper, 0).starts_with("socket:"));
    EXPECT_EQ(descriptor_target(helper, 1), descriptor_target(helper, 0));
    for (std::size_t i = 3; i < fds.size(); ++i)
        EXPECT_EQ(descriptor_target(helper, fds[i]), fs::canonical(data / "vorn.db").string());

    EXPECT_EQ(sql.close(kStore).value(), "true");
    EXPECT_EQ(endless.get().error().message(),
              "db error: the statement was stopped: its database was closed");
    EXPECT_EQ(child_processes(), before);
}

TEST_F(PageDatabases, AnEndlessSelectStopsAtItsLimitAndNeverHoldsTheStoreBack) {
    SqlPlugin sql = plugin(300ms);
    ASSERT_TRUE(sql.load(kStore));
    auto endless =
        std::async(std::launch::async, [&] { return sql.select(kStore, kEndless, kNoValues); });
    wait_until_the_store_is_read(endless);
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
        wait_until_the_store_is_read(first);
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

// Close only marks its databases and signals what runs on them: with a statement on every
// thread of the plugin and every place to wait taken, it still answers, and every statement's
// process is gone within a second, rather than at the limit (here far away).
TEST_F(PageDatabases, CloseNeverWaitsBehindTheStatementsItStops) {
    SqlPlugin sql = plugin(10min);
    write_text(data / "notes.db", "");
    const std::string dbs[] = {std::string(SqlPlugin::kInMemory), "sqlite:notes.db"};
    ASSERT_TRUE(sql.load(dbs[0]));
    ASSERT_TRUE(sql.load(dbs[1]));
    constexpr std::size_t kInFlight =
        thread_budget::kPluginCalls + thread_budget::kPluginCallsWaiting;
    PageAnswers answers(kInFlight + 1);
    PageSqlCalls page(sql);
    // Whatever the test finds, nothing of it runs on once it ends.
    struct CloseAll {
        SqlPlugin& sql;
        ~CloseAll() { (void)sql.close(std::nullopt); }
    } close_all{sql};
    const auto select = [&](std::size_t call) {
        const std::string args = json::Writer()
                                     .begin_object()
                                     .key("db")
                                     .string(dbs[call % 2])
                                     .key("query")
                                     .string(test::kCountsForever)
                                     .end_object()
                                     .text();
        page.call("plugin:sql|select", args, answers.channel(call));
    };
    const auto before = child_processes();
    // One statement on each thread before the rest wait, so that each finds a place.
    select(0);
    select(1);
    const auto deadline = Clock::now() + 10s;
    while (child_processes().size() < before.size() + thread_budget::kPluginCalls) {
        ASSERT_LT(Clock::now(), deadline) << "the first statements never ran";
        std::this_thread::sleep_for(1ms);
    }
    for (std::size_t call = thread_budget::kPluginCalls; call < kInFlight; ++call)
        select(call);
    page.call("plugin:sql|close", "{}", answers.channel(kInFlight));

    const auto gone_by = Clock::now() + 1s;
    while (child_processes() != before && Clock::now() < gone_by)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(child_processes(), before);
    ASSERT_TRUE(answers.wait_for(0, kInFlight + 1, 10s));
    EXPECT_EQ(answers.last(kInFlight), (commands::Reply{true, "true"}));
    const std::string stopped =
        json::quote("db error: the statement was stopped: its database was closed");
    for (std::size_t call = 0; call < kInFlight; ++call) {
        const commands::Reply reply = answers.last(call);
        EXPECT_FALSE(reply.ok) << call;
        if (call < thread_budget::kPluginCalls) {
            EXPECT_EQ(reply.json, stopped);
        } else {
            EXPECT_EQ(reply.json,
                      json::quote("bad input: database " + dbs[call % 2] + " is not loaded"));
        }
    }
}

// Kept till the test ends: the orphans of this process's children become its own, so that a
// statement's process whose starter is gone is waited for here.
class ChildSubreaper {
public:
    ChildSubreaper() : set_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ChildSubreaper(const ChildSubreaper&) = delete;
    ChildSubreaper& operator=(const ChildSubreaper&) = delete;
    ~ChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    bool set() const { return set_; }

private:
    bool set_;
};

// A statement's process may hold a database's lock; killed with the program that started it,
// it never outlives that program, whatever the statement's limits.
TEST(StatementProcess, EndsWithTheProgramThatStartedIt) {
    const ChildSubreaper subreaper;
    ASSERT_TRUE(subreaper.set());
    const TempDir dir;
    write_text(dir.path() / "endless.db", "");
    const std::string database = fs::canonical(dir.path() / "endless.db").string();
    test::StatementStarter starter(dir.path());
    ASSERT_GT(starter.pid(), 0);
    // Once it holds its database, it runs the statement, long past setting its limits.
    const auto holds_its_database = [&database](pid_t helper) {
        return std::ranges::any_of(open_descriptors(helper), [&](int fd) {
            return descriptor_target(helper, fd) == database;
        });
    };
    pid_t helper = 0;
    const auto deadline = Clock::now() + 10s;
    while (helper == 0 || !holds_its_database(helper)) {
        ASSERT_LT(Clock::now(), deadline) << "the statement never ran";
        if (const auto children = child_processes(starter.pid()); !children.empty())
            helper = children.front();
        std::this_thread::sleep_for(1ms);
    }
    starter.kill();

    int status = 0;
    pid_t ended = 0;
    const auto gone_by = Clock::now() + 2s;
    while ((ended = ::waitpid(helper, &status, WNOHANG)) == 0 && Clock::now() < gone_by)
        std::this_thread::sleep_for(1ms);
    if (ended != helper) {
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
    }
    ASSERT_EQ(ended, helper) << "the statement's process outlived its starter";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
}  // namespace vorn::shell
