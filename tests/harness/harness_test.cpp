/*
 * Drives the harness binary from outside, as a child process that takes JSON requests on its input
 * and gives JSON answers on its output, and checks those answers together with the files left
 * behind. A test builds a Harness (a temporary directory with a data folder in it), may put
 * settings or session files there first, then starts one or more processes on it. Answers are
 * compared as whole text through ok() and rejected() where they are known in advance. TrackedSave
 * adds a save folder and runs a pull inside the test process, so that harness starts can be set
 * against a pull that is stopped or still running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_fixtures.hpp"
#include "archive/pass_seams.hpp"
#include "archive/pull_recovery.hpp"
#include "archive/save_unpack.hpp"
#include "harness/harness_process.hpp"
#include "sync/pull_journal.hpp"
#include "test_support/files.hpp"
#include "test_support/read_lock.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

// The JSON quotes belong to the constant, because ok() pastes its value into the answer unchanged.
constexpr std::string_view kDefaultUrl = R"("http://127.0.0.1:8000")";

// A data directory (not created) and a private per-user data folder for one test.
struct Harness {
    // dir has to stay declared before data_dir, whose initializer calls dir.path().
    TempDir dir;
    std::filesystem::path data_dir = dir.path() / "app" / "data";

    HarnessProcess start() const { return HarnessProcess(data_dir, dir.path() / "user"); }

    // Creates the data directory on the way, so a test that needs a first start on a missing
    // directory must not call this before start().
    void write(std::string_view name, std::string_view text) const {
        std::filesystem::create_directories(data_dir);
        std::ofstream(data_dir / name, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty text, not as a failure.
    std::string read(std::string_view name) const {
        std::ifstream in(data_dir / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Both arguments are raw JSON: ok("3", "[]") gives {"id":3,"ok":true,"value":[]}, and an id that
// is a string must bring its own quotes.
std::string ok(std::string_view id, std::string_view value) {
    return R"({"id":)" + std::string(id) + R"(,"ok":true,"value":)" + std::string(value) + "}";
}

std::string rejected(std::string_view id, std::string_view error) {
    return R"({"id":)" + std::string(id) + R"(,"ok":false,"error":)" + std::string(error) + "}";
}

TEST(Harness, FirstStartCreatesTheDataDirectoryAndAnEmptyStore) {
    Harness h;
    auto harness = h.start();
    EXPECT_EQ(harness.call(R"({"id":1,"cmd":"current_session","args":{}})"), ok("1", "null"));
    EXPECT_EQ(harness.call(R"({"id":2,"cmd":"current_base_url","args":{}})"), ok("2", kDefaultUrl));
    EXPECT_EQ(harness.call(R"({"id":3,"cmd":"list_folders","args":{}})"), ok("3", "[]"));
    const auto exit = harness.finish();
    EXPECT_EQ(exit.status, 0) << exit.error_text;
    EXPECT_TRUE(std::filesystem::is_regular_file(h.data_dir / "vorn.db"));
}

// The first to take the store's write lock creates the schema; the others find it made.
TEST(Harness, SixFirstStartsAtOnceOnOneNewDirectoryAllSucceed) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Harness h;
        std::vector<std::unique_ptr<HarnessProcess>> harnesses;
        // The six are spawned before the first is spoken to, so that their start-ups overlap;
        // calling inside this loop would make them run one after another.
        for (int i = 0; i < 6; ++i)
            harnesses.push_back(
                std::make_unique<HarnessProcess>(h.data_dir, h.dir.path() / "user"));
        for (auto& harness : harnesses) {
            EXPECT_EQ(harness->call(R"({"id":1,"cmd":"list_folders","args":{}})"), ok("1", "[]"));
            const auto exit = harness->finish();
            EXPECT_EQ(exit.status, 0) << exit.error_text;
        }
    }
}

// Within each process the writes take turns; between the processes SQLite's busy wait serves.
TEST(Harness, FourProcessesSendingStoreCommandsAtOnceAllAnswer) {
    constexpr int kProcesses = 4;
    constexpr int kCalls = 110;
    Harness h;
    std::vector<std::unique_ptr<HarnessProcess>> harnesses;
    for (int p = 0; p < kProcesses; ++p)
        harnesses.push_back(std::make_unique<HarnessProcess>(h.data_dir, h.dir.path() / "user"));
    for (int i = 0; i < kCalls; ++i) {
        for (int p = 0; p < kProcesses; ++p) {
            // The id also serves as the folder's path, so it must differ between processes:
            // process 0 uses 1000 to 1109, process 3 uses 4000 to 4109.
            const std::string id = std::to_string((p + 1) * 1000 + i);
            harnesses[static_cast<std::size_t>(p)]->send(
                i % 5 == 4 ? R"({"id":)" + id + R"(,"cmd":"list_folders","args":{}})"
                           : R"({"id":)" + id + R"(,"cmd":"add_folder","args":{"path":"/)" + id +
                                 R"(","label":"L","platform":"cemu"}})");
        }
    }
    // No answer is read until here, so the four processes work through their requests side by
    // side. finish() then ends the input and gathers the 110 answers of one process.
    for (auto& harness : harnesses) {
        const auto exit = harness->finish();
        EXPECT_EQ(exit.status, 0) << exit.error_text;
        EXPECT_EQ(exit.lines.size(), std::size_t{kCalls});
        for (const std::string& line : exit.lines)
            EXPECT_NE(line.find(R"("ok":true)"), std::string::npos) << line;
    }
    auto last = h.start();
    const std::string listed = last.call(R"({"id":0,"cmd":"list_folders","args":{}})");
    // Each folder in the list opens one brace and the answer itself one more. Four of five calls
    // add a folder, so 4 * 110 * 4 / 5 = 352 folders are expected from 353 braces.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '{') - 1, kProcesses * kCalls * 4 / 5);
}

TEST(Harness, TheSettingsFileChoosesTheBaseUrlAtStartUp) {
    struct Case {
        const char* file;
        std::string_view answered;
    };
    // A usable URL is answered exactly as written, trailing slash included, and unknown members
    // beside it do no harm. A null, a wrong type or a text that is not JSON falls back to the
    // default and does not stop the start.
    const Case cases[] = {
        {"{\n  \"base_url\": \"https://saves.example.test/\"\n}",
         R"("https://saves.example.test/")"},
        {R"({"base_url":"http://lan:9000","theme":"dark"})", R"("http://lan:9000")"},
        {"{\n  \"base_url\": null\n}", kDefaultUrl},
        {"not json", kDefaultUrl},
        {R"({"base_url":5})", kDefaultUrl},
        {"", kDefaultUrl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Harness h;
        h.write("settings.json", c.file);
        auto harness = h.start();
        EXPECT_EQ(harness.call(R"({"id":1,"cmd":"current_base_url","args":{}})"),
                  ok("1", c.answered));
        EXPECT_EQ(harness.finish().status, 0);
        // Reading the settings must not rewrite them, even when the file could not be used.
        EXPECT_EQ(h.read("settings.json"), c.file);
    }
}

TEST(Harness, ASessionFileThatIsNoSessionStopsStartUp) {
    struct Case {
        const char* file;
        const char* named;
    };
    const Case cases[] = {
        {R"({"device_id":1,"token":"t","user_name":"n"})", "missing field `user_email`"},
        {R"({"device_id":"1","token":"t","user_name":"n","user_email":"e"})", "expected i64"},
        {"{", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Harness h;
        h.write("session.json", c.file);
        auto harness = h.start();
        // The process may already have gone when this is written; send() then gives up quietly,
        // and the reason is found in what finish() collects.
        harness.send(R"({"id":1,"cmd":"current_session","args":{}})");
        const auto exit = harness.finish();
        EXPECT_NE(exit.status, 0);
        // Start-up fails before the first answer, so the request above must leave no line on
        // standard output.
        EXPECT_TRUE(exit.lines.empty());
        EXPECT_TRUE(exit.error_text.starts_with(R"(init paths: Vault("session parse: )"))
            << exit.error_text;
        EXPECT_NE(exit.error_text.find(c.named), std::string::npos) << exit.error_text;
    }
}

// A FIFO would hold start-up for ever, waiting for a writer.
TEST(Harness, ASessionFileThatIsAFifoStopsStartUpNamingIt) {
    Harness h;
    std::filesystem::create_directories(h.data_dir);
    make_fifo(h.data_dir / "session.json");
    auto harness = h.start();
    const auto exit = harness.finish();
    EXPECT_NE(exit.status, 0);
    // The whole error text is compared, line break included, so a second message on standard error
    // would fail this too.
    EXPECT_EQ(exit.error_text, R"(init paths: Io(Custom { kind: Other, error: ")" +
                                   (h.data_dir / "session.json").string() +
                                   R"(: not a regular file" }))" + "\n");
}

TEST(Harness, ASessionWrittenWithAPlainTokenIsLoadedAndAnswered) {
    Harness h;
    const char* session =
        R"({"device_id":7,"token":"plain-token","user_name":"Ada","user_email":"a@b.test"})";
    h.write("session.json", session);
    auto harness = h.start();
    // The session comes back with the file's own text as the value, so the order of its members
    // counts in this comparison.
    EXPECT_EQ(harness.call(R"({"id":1,"cmd":"current_session","args":{}})"), ok("1", session));
}

TEST(Harness, SignOutAndTheChosenServerOutliveARestart) {
    Harness h;
    h.write("session.json",
            R"({"device_id":7,"token":"t","user_name":"Ada","user_email":"a@b.test"})");
    {
        auto harness = h.start();
        EXPECT_EQ(harness.call(R"({"id":1,"cmd":"sign_out","args":{}})"), ok("1", "null"));
        // Signing out with no session left succeeds like the first time.
        EXPECT_EQ(harness.call(R"({"id":2,"cmd":"sign_out","args":{}})"), ok("2", "null"));
        EXPECT_EQ(harness.call(R"({"id":3,"cmd":"set_base_url","args":{"url":"http://lan/"}})"),
                  ok("3", "null"));
        EXPECT_EQ(harness.finish().status, 0);
    }
    {
        // A new process has to find both changes on disk: the session that was loaded from the
        // file is gone, and the chosen URL is kept with its trailing slash.
        auto harness = h.start();
        EXPECT_EQ(harness.call(R"({"id":1,"cmd":"current_session","args":{}})"), ok("1", "null"));
        EXPECT_EQ(harness.call(R"({"id":2,"cmd":"current_base_url","args":{}})"),
                  ok("2", R"("http://lan/")"));
        EXPECT_EQ(
            harness.call(R"({"id":3,"cmd":"set_base_url","args":{"url":"http://127.0.0.1:8000"}})"),
            ok("3", "null"));
        EXPECT_EQ(harness.finish().status, 0);
    }
    // Choosing the default URL is stored as null instead of as the address, and the third start
    // below reads that null back as the default.
    EXPECT_EQ(h.read("settings.json"), "{\n  \"base_url\": null\n}");
    auto harness = h.start();
    EXPECT_EQ(harness.call(R"({"id":1,"cmd":"current_base_url","args":{}})"), ok("1", kDefaultUrl));
}

// Killed in the middle of many writes of one file, the harness leaves one whole file behind.
TEST(Harness, AKillDuringSettingsWritesLeavesAWholeSettingsFile) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Harness h;
        auto harness = h.start();
        std::set<std::string> whole_files;
        for (int i = 0; i < 50; ++i) {
            const std::string url = "http://server-" + std::to_string(i);
            // Which write was the last to finish before the kill is unknown, so the full text of
            // each of the 50 possible files is kept and the one found must equal one of them.
            whole_files.insert("{\n  \"base_url\": \"" + url + "\"\n}");
            harness.send(R"({"id":1,"cmd":"set_base_url","args":{"url":")" + url + R"("}})");
        }
        // Some writes have finished and others are under way.
        ASSERT_TRUE(harness.read_line());
        // finish() would let the queued writes complete; kill() sends SIGKILL while requests may
        // still be waiting.
        harness.kill();
        EXPECT_TRUE(whole_files.contains(h.read("settings.json"))) << h.read("settings.json");
    }
}

// A save tracked by the harness's one folder, and a new version of it.
struct TrackedSave {
    // The members build on one another in this order: saves needs h, and save needs saves.
    Harness h;
    std::filesystem::path saves = h.dir.path() / "saves";
    std::filesystem::path save = saves / "0100000000001000" / "0";
    // Between them the two versions cover the three kinds of change: a.sav gets new bytes, b.sav
    // goes away and c.sav is added.
    testing::Tree old_version{{"a.sav", "old a"}, {"b.sav", "old b"}};
    testing::Tree new_version{{"a.sav", "new a"}, {"c.sav", "new c"}};

    // The harness that records the folder has ended before the save is written, so it takes no
    // part in the later pull. Its start also creates the data directory.
    void track() {
        auto harness = h.start();
        const std::string added =
            harness.call(R"({"id":1,"cmd":"add_folder","args":{"path":")" + saves.string() +
                         R"(","label":"Saves","platform":"ryujinx"}})");
        EXPECT_NE(added.find(R"("ok":true)"), std::string::npos) << added;
        EXPECT_EQ(harness.finish().status, 0);
        testing::write_tree(save, old_version);
    }

    // The pull of the new version over the save as the harness's sync makes it, with
    // `at_step` called at each step.
    Result<void> pull(std::function<StepTurn(const PassStepView&)> at_step) {
        TempDir theirs;
        testing::write_tree(theirs.path(), new_version);
        auto archive = testing::archive_bytes(theirs.path());
        if (!archive) return fail(archive.error());
        // The save is packed before the pull because the unpack takes the record of what was seen
        // there, packed->seen, along with the archive.
        auto packed = pack_hashed_folder_archive(save);
        if (!packed) return fail(packed.error());
        UnpackOptions options;
        // The journal goes into the data directory's "pulls" folder, where the next harness start
        // finds a stopped pull and where no_journal() looks.
        options.journal_folder = h.data_dir / "pulls";
        options.journal_key = pull_journal_key(1, "0100000000001000");
        options.before_step = std::move(at_step);
        return unpack_archive_mirror(*archive, save, packed->seen, options);
    }
    // Stops at the step with index 1 and lets the others go on, so a pull given this ends
    // half-way. Only the pull stops; the test process lives on to inspect the save.
    static StepTurn killed_at_step_1(const PassStepView& step) {
        return step.index == 1 ? StepTurn{StepTurn::Do::StopAsKilled} : StepTurn{};
    }

    // is_empty() throws when the folder does not exist, so a missing folder shows up as an error
    // and not as "no journal".
    bool no_journal() const { return std::filesystem::is_empty(h.data_dir / "pulls"); }
};

// A pull that a kill stopped half-way is undone as soon as the program runs again, before any
// command asks for its title.
TEST(Harness, APullStoppedByAKillIsUndoneWhenTheProgramStartsAgain) {
    TrackedSave tracked;
    tracked.track();
    ASSERT_FALSE(tracked.pull(&TrackedSave::killed_at_step_1));
    // Makes sure the stopped pull had really changed something; without this, a start that undid
    // nothing could pass the test.
    ASSERT_NE(testing::tree_without_temporary_names(tracked.save), tracked.old_version);

    auto harness = tracked.h.start();
    // The program's end waits for the start-up's work.
    EXPECT_EQ(harness.finish().status, 0);
    EXPECT_TRUE(tracked.no_journal());
    EXPECT_EQ(testing::tree_of(tracked.save), tracked.old_version);
}

// A copy put where the save was after the kill, the original kept elsewhere, is not the save the
// pull changed: the start leaves both, and the journal, to the title's sync.
TEST(Harness, AStoppedPullWhoseSaveWasReplacedByACopyIsLeftToItsSync) {
    TrackedSave tracked;
    tracked.track();
    ASSERT_FALSE(tracked.pull(&TrackedSave::killed_at_step_1));
    const std::filesystem::path original = tracked.h.dir.path() / "original";
    // The rename keeps the original's files and directory as they are, while cp -a makes new ones
    // with the same contents, modes and times. What tells the two apart is therefore their
    // identity, not what they hold.
    std::filesystem::rename(tracked.save, original);
    const std::string copy = "cp -a '" + original.string() + "' '" + tracked.save.string() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    // This is the half-changed state, not old_version. Both places are compared with it below,
    // since an undo in either one would alter it.
    const testing::Tree copied = testing::tree_of(tracked.save);

    auto harness = tracked.h.start();
    EXPECT_EQ(harness.finish().status, 0);
    EXPECT_FALSE(tracked.no_journal());
    EXPECT_EQ(testing::tree_of(tracked.save), copied);
    EXPECT_EQ(testing::tree_of(original), copied);
}

// A second program started on the same data folder while a pull runs: its start-up leaves the
// live pull alone, and the pull ends as it would have.
TEST(Harness, AProgramStartedDuringAPullLeavesItAlone) {
    TrackedSave tracked;
    tracked.track();
    std::optional<testing::Tree> when_paused;
    std::optional<testing::Tree> after_start;
    // The pull calls this in the test's own thread of control and waits for it to return, so the
    // second program's whole life, from start to exit, falls between two steps of the pull.
    auto pulled = tracked.pull([&](const PassStepView& step) {
        if (step.index == 2) {
            when_paused = testing::tree_of(tracked.save);
            auto harness = tracked.h.start();
            EXPECT_EQ(harness.finish().status, 0);
            after_start = testing::tree_of(tracked.save);
        }
        // A default turn lets the pull carry on, which is what leads to new_version below.
        return StepTurn{};
    });
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(after_start, when_paused);
    EXPECT_EQ(testing::tree_of(tracked.save), tracked.new_version);
    EXPECT_TRUE(tracked.no_journal());
}

TEST(Harness, AnswersCarryTheRequestIdAndThePagesRejectionValue) {
    Harness h;
    auto harness = h.start();
    EXPECT_EQ(harness.call(R"({"id":"a","cmd":"Sign_out","args":{}})"),
              rejected(R"("a")", R"("Command Sign_out not found")"));
    // The id is returned as the JSON value it came as, be it a string, a number or an object.
    EXPECT_EQ(
        harness.call(R"({"id":{"n":[1]},"cmd":"plugin:dialog|open","args":{}})"),
        rejected(R"({"n":[1]})", R"("Command plugin:dialog|open is not supported by this shell")"));
    EXPECT_EQ(harness.call(R"({"id":7,"cmd":"plugin:sql|execute","args":{}})"),
              rejected("7", R"("Command plugin:sql|execute not allowed by ACL")"));
    EXPECT_EQ(harness.call(R"({"id":8,"cmd":"plugin:deep-link|get_current","args":{}})"),
              ok("8", "null"));
    // A request without an id is still carried out and is answered with a null id; args may be
    // left out as well.
    EXPECT_EQ(harness.call(R"({"cmd":"sign_out"})"), ok("null", "null"));
    // Of repeated keys the last one counts: the answer carries id 3, and the url is "x", since the
    // number 1 would not do for a string.
    EXPECT_EQ(harness.call(R"({"id":2,"id":3,"cmd":"set_base_url","args":{"url":1,"url":"x"}})"),
              ok("3", "null"));
    EXPECT_EQ(harness.call(R"({"id":4,"cmd":"set_base_url","args":{}})"),
              rejected("4", R"("invalid args `url` for command `set_base_url`: command )"
                            R"(set_base_url missing required key url")"));
    EXPECT_EQ(harness.call(R"({"id":5,"cmd":"add_folder","args":{"path":"/p","label":"",)"
                           R"("platform":"wiiu"}})"),
              rejected("5", R"({"kind":"bad_input","message":"bad input: unsupported platform: )"
                            R"(wiiu"})"));
    // A line that does not parse costs one rejection and no more: the process goes on and still
    // ends with status 0.
    const std::string malformed = harness.call("{\"id\":6,");
    EXPECT_TRUE(malformed.starts_with(R"({"id":null,"ok":false,"error":"harness: )")) << malformed;
    EXPECT_EQ(harness.finish().status, 0);
}

// A request padded with white space to `bytes` in all, without its line break.
std::string request_of(std::size_t bytes) {
    // The spaces go in before the closing brace, so the line stays one valid JSON object. `bytes`
    // must be at least the 44 characters of the bare request, or the subtraction wraps around.
    std::string line = R"({"id":9,"cmd":"list_folders","args":[0,0,0]})";
    line.insert(line.size() - 1, bytes - line.size(), ' ');
    return line;
}

// A line is held to the page's bound on one message: one longer is read past, not kept, and
// answered without an id it was never read for; the next line is answered as ever.
TEST(Harness, ALineOverTheMessageBoundIsRefusedUnread) {
    // 1024 * 1024 is the 1048576 named in the rejection. A line of exactly that size is accepted
    // and one byte more is refused; the line break that send() adds does not count.
    constexpr std::size_t kBound = 1024 * 1024;
    Harness h;
    auto harness = h.start();
    EXPECT_EQ(harness.call(request_of(kBound)), ok("9", "[]"));
    EXPECT_EQ(harness.call(request_of(kBound + 1)),
              rejected("null", R"("harness: request line longer than 1048576 bytes")"));
    // Far longer than the bound and no valid JSON either, yet the answer names the length, and the
    // request after it shows that reading resumes at the next line.
    EXPECT_EQ(harness.call("{" + std::string(5 * kBound, '0')),
              rejected("null", R"("harness: request line longer than 1048576 bytes")"));
    EXPECT_EQ(harness.call(R"({"id":10,"cmd":"list_folders","args":{}})"), ok("10", "[]"));
    EXPECT_EQ(harness.finish().status, 0);
}

// What a script in the page can send through the database plugin leaves the program's store
// and its files as they were.
TEST(Harness, ThePagesDatabaseCallsCannotHarmTheStoreOrTheProgramsFiles) {
    Harness h;
    auto harness = h.start();
    EXPECT_EQ(harness.call(R"({"id":1,"cmd":"plugin:sql|load","args":{"db":"sqlite:vorn.db"}})"),
              ok("1", R"("sqlite:vorn.db")"));
    for (const char* query : {"PRAGMA hard_heap_limit = 1", "PRAGMA soft_heap_limit = 1",
                              "PRAGMA locking_mode = EXCLUSIVE", "PRAGMA optimize",
                              "PRAGMA cache_size = 1; SELECT 1"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(harness.call(R"({"id":2,"cmd":"plugin:sql|select","args":{"db":"sqlite:vorn.db",)"
                               R"("query":")" +
                               std::string(query) + R"("}})"),
                  rejected("2", R"("db error: not authorized")"));
    }
    EXPECT_EQ(harness.call(R"({"id":3,"cmd":"plugin:sql|select","args":{"db":"sqlite:vorn.db",)"
                           R"("query":"SELECT fts3_tokenizer('simple') AS t"}})"),
              rejected("3", R"("db error: not authorized to use function: fts3_tokenizer")"));
    EXPECT_EQ(
        harness.call(R"({"id":4,"cmd":"plugin:sql|load","args":{"db":"sqlite:session.json"}})"),
        rejected("4", R"("bad input: not a database but the program's own file: session.json")"));
    // JSON decoding turns the escape into a NUL character. To code that takes C strings the name
    // would end there and read as session.json, the file refused just above.
    EXPECT_EQ(harness.call(
                  R"({"id":4,"cmd":"plugin:sql|load","args":{"db":"sqlite:session.json\u0000"}})"),
              rejected("4", R"("bad input: a database name may hold no control character")"));
    // An ordinary write still goes through after the refused calls.
    const std::string added = harness.call(
        R"({"id":5,"cmd":"add_folder","args":{"path":"/saves","label":"","platform":"cemu"}})");
    EXPECT_TRUE(added.starts_with(R"({"id":5,"ok":true,)")) << added;
    const auto exit = harness.finish();
    EXPECT_EQ(exit.status, 0) << exit.error_text;
    // Opening a database under that name could have created the file, and a session.json that
    // holds no session stops the next start.
    EXPECT_FALSE(std::filesystem::exists(h.data_dir / "session.json"));

    // The next start finds no session file to stop on.
    auto again = h.start();
    EXPECT_EQ(again.call(R"({"id":6,"cmd":"current_session","args":{}})"), ok("6", "null"));
    EXPECT_EQ(again.finish().status, 0);
}

// A statement of the page that would hold the store's read lock for half a minute within one
// step is ended at its limit, and the program's own write, waiting for the lock meanwhile, goes
// through.
TEST(Harness, APageStatementPastItsLimitNeverMakesTheProgramsOwnWriteFail) {
    Harness h;
    auto harness = h.start();
    EXPECT_EQ(harness.call(R"({"id":1,"cmd":"plugin:sql|load","args":{"db":"sqlite:vorn.db"}})"),
              ok("1", R"("sqlite:vorn.db")"));
    // Each trim looks for each of 60000 characters among a set of 5001: about a second a call.
    std::string trims = "ltrim(x, y)";
    // The loop adds 27 calls to the first one, 28 in all, which at about a second each makes the
    // half minute.
    for (int i = 1; i < 28; ++i)
        trims += " || rtrim(x, y)";
    // The statement yields a single row, so the work falls within one step. The count of
    // tracked_folders is there to make it read the store and hold the lock; the condition itself
    // is true for whatever count comes back.
    harness.send(R"({"id":2,"cmd":"plugin:sql|select","args":{"db":"sqlite:vorn.db","query":)"
                 R"("WITH s(x, y) AS (SELECT printf('%.*c', 60000, 'a'), )"
                 R"(printf('%.*c', 5000, 'b') || 'a') SELECT length()" +
                 trims + R"() AS n FROM s WHERE (SELECT count(*) FROM tracked_folders) >= 0"}})");
    const auto sent = std::chrono::steady_clock::now();
    // The write below has to meet a statement that is already reading, so it is held back until
    // then; the callback stops being true 30 seconds after the request was sent.
    wait_until_read_by_another(h.data_dir / "vorn.db", [sent] {
        return std::chrono::steady_clock::now() - sent < std::chrono::seconds(30);
    });
    harness.send(
        R"({"id":3,"cmd":"add_folder","args":{"path":"/saves","label":"","platform":"cemu"}})");
    auto exit = harness.finish();
    EXPECT_EQ(exit.status, 0) << exit.error_text;
    // The two answers may arrive in either order. Sorted as text, the one with id 2 comes first.
    std::ranges::sort(exit.lines);
    ASSERT_EQ(exit.lines.size(), 2u);
    EXPECT_EQ(exit.lines[0],
              rejected("2", R"("db error: the statement ran longer than its limit of 2000 ms")"));
    EXPECT_TRUE(exit.lines[1].starts_with(R"({"id":3,"ok":true,)")) << exit.lines[1];
}

// The calls sent before the input ended are answered as if it had not: the page's databases
// close only after the last of them, here one that runs to its time limit.
TEST(Harness, EndOfInputAnswersThePageCallsSentBeforeItBeforeClosingTheirDatabases) {
    Harness h;
    auto harness = h.start();
    EXPECT_EQ(harness.call(R"({"id":1,"cmd":"plugin:sql|load","args":{"db":"sqlite:vorn.db"}})"),
              ok("1", R"("sqlite:vorn.db")"));
    // The recursion has no end condition, so the statement cannot finish by itself and runs until
    // the limit stops it.
    harness.send(R"({"id":2,"cmd":"plugin:sql|select","args":{"db":"sqlite:vorn.db","query":)"
                 R"q("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT )q"
                 R"q(count(*) FROM c WHERE x > (SELECT count(*) FROM tracked_folders)"}})q");
    std::vector<std::string> expected{
        rejected("2", R"("db error: the statement ran longer than its limit of 2000 ms")")};
    // Seven short calls follow the endless one without waiting for its answer, so the input ends
    // while they may still be queued. With no folder added, each of them counts 0.
    for (int id = 3; id < 10; ++id) {
        harness.send(R"({"id":)" + std::to_string(id) +
                     R"(,"cmd":"plugin:sql|select","args":{"db":"sqlite:vorn.db","query":)"
                     R"("SELECT count(*) AS n FROM tracked_folders"}})");
        expected.push_back(ok(std::to_string(id), R"([{"n":0}])"));
    }
    auto exit = harness.finish();
    EXPECT_EQ(exit.status, 0) << exit.error_text;
    std::ranges::sort(exit.lines);
    // Both lists are sorted because the order of the answers is not part of what is checked; a
    // missing, doubled or altered answer still shows.
    std::ranges::sort(expected);
    EXPECT_EQ(exit.lines, expected);
}

TEST(Harness, EndOfInputWaitsForEveryCallToBeAnswered) {
    Harness h;
    auto harness = h.start();
    constexpr int kCalls = 40;
    // The 40 requests are sent without reading an answer, so the end of the input can overtake
    // calls still under way.
    for (int i = 0; i < kCalls; ++i) {
        harness.send(R"({"id":)" + std::to_string(i) + R"(,"cmd":"add_folder","args":{"path":"/f)" +
                     std::to_string(i) + R"(","label":"","platform":"cemu"}})");
    }
    const auto exit = harness.finish();
    EXPECT_EQ(exit.status, 0) << exit.error_text;
    ASSERT_EQ(exit.lines.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        // The comma after the id keeps the prefixes apart: the one for id 1 does not match the
        // answer to id 10. Together with the count of 40 lines, one match per id rules out lost
        // and repeated answers.
        const std::string prefix = R"({"id":)" + std::to_string(i) + R"(,"ok":true,)";
        EXPECT_EQ(std::count_if(exit.lines.begin(), exit.lines.end(),
                                [&](const std::string& line) { return line.starts_with(prefix); }),
                  1)
            << prefix;
    }
}

}  // namespace
}  // namespace vorn
