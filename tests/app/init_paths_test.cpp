/*
 * Runs start-up through init_paths on real directories and checks what it leaves in the AppState
 * and on disk. A state starts out with just its default URL; init_paths then gives it the
 * database, the two file paths and whatever session and base URL were stored. A file or directory
 * that stops start-up comes back as an error whose kind is Io, Vault or Db. Tests that start up
 * more than once use a fresh AppState each time, so that nothing loaded earlier passes for a new
 * result.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/app_state.hpp"
#include "app/session_file.hpp"
#include "test_support/files.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

constexpr std::string_view kDefaultUrl = "http://127.0.0.1:8000";

// A data directory in a temp dir; the token key goes to a data folder of the test's own.
class InitPathsTest : public testing::Test {
protected:
    // dir has to stay first: members are initialised in the order they are declared, and xdg and
    // data_dir are built from its path. It is also destroyed last.
    TempDir dir;
    ScopedEnv xdg{"XDG_DATA_HOME", (dir.path() / "xdg").string()};
    std::filesystem::path data_dir = dir.path() / "xdg" / "org.example.vorn";
    AppState state{std::string(kDefaultUrl)};
};

TEST_F(InitPathsTest, FirstStartCreatesTheDirectoryAndAMigratedDatabase) {
    EXPECT_EQ(state.db().error(), AppError::internal("db not initialized"));
    EXPECT_EQ(state.session_path().error(), AppError::internal("session path not initialized"));
    EXPECT_EQ(state.settings_path().error(), AppError::internal("settings path not initialized"));

    ASSERT_TRUE(init_paths(state, data_dir));
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "vorn.db"));
    auto store = state.db();
    ASSERT_TRUE(store);
    // A query that succeeds shows that the tables are there, not just the file.
    EXPECT_TRUE(store->list_folders());
    EXPECT_EQ(*state.session_path(), data_dir / "session.json");
    EXPECT_EQ(*state.settings_path(), data_dir / "settings.json");
    // With nothing stored, start-up ends signed out on the default URL and writes neither file of
    // its own accord.
    EXPECT_FALSE(state.session.get());
    EXPECT_EQ(state.base_url.get(), kDefaultUrl);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "session.json"));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "settings.json"));
}

TEST_F(InitPathsTest, StoredSessionAndBaseUrlAreLoaded) {
    const SavedSession session{5, "tok", "n", "e"};
    // Saved with the default token protection, whose key lies under XDG_DATA_HOME, so init_paths
    // finds the same key and opens the token. Saving also makes data_dir, which is not there yet.
    ASSERT_TRUE(save_session(data_dir / "session.json", session));
    write_text(data_dir / "settings.json", "{\n  \"base_url\": \"https://sync.example.org\"\n}");
    ASSERT_TRUE(init_paths(state, data_dir));
    EXPECT_EQ(state.session.get(), session);
    EXPECT_EQ(state.base_url.get(), "https://sync.example.org");
    EXPECT_EQ(state.default_base_url, kDefaultUrl);
}

TEST_F(InitPathsTest, SettingsWithoutAUsableUrlKeepTheDefaultAndStayUntouched) {
    std::filesystem::create_directories(data_dir);
    // The first text is valid JSON without a URL, the second is no JSON at all; neither may stop
    // start-up or be written over.
    for (const std::string_view text : {"{\n  \"base_url\": null\n}", "not json {"}) {
        write_text(data_dir / "settings.json", text);
        AppState fresh{std::string(kDefaultUrl)};
        ASSERT_TRUE(init_paths(fresh, data_dir)) << text;
        EXPECT_EQ(fresh.base_url.get(), kDefaultUrl);
        EXPECT_EQ(read_text(data_dir / "settings.json"), text);
    }
}

TEST_F(InitPathsTest, StartUpStopsOnABadOrUnreadableFile) {
    enum class Blocked { None, Session, Settings };  // a directory stands in that file's place
    struct Case {
        std::string_view name;
        // Empty means that no session file is written, which leaves the name free for the
        // directory of the Session case and lets the Settings case run signed out.
        std::string_view session_text;
        Blocked blocked;
        ErrorKind kind;
        std::string_view message_start;
    };
    const Case cases[] = {
        {"session not JSON", "{", Blocked::None, ErrorKind::Vault,
         "token vault error: session parse: "},
        {"session missing a key", R"({"device_id":1,"token":"t","user_name":"n"})", Blocked::None,
         ErrorKind::Vault, "token vault error: session parse: missing field `user_email`"},
        {"session unreadable", "", Blocked::Session, ErrorKind::Io, "I/O error: "},
        {"settings unreadable", "", Blocked::Settings, ErrorKind::Io, "I/O error: "},
    };
    for (const auto& c : cases) {
        // A directory for each case, so that no file or database of one case reaches the next.
        TempDir other;
        const auto data = other.path() / "data";
        std::filesystem::create_directories(data);
        if (!c.session_text.empty()) write_text(data / "session.json", c.session_text);
        if (c.blocked == Blocked::Session) std::filesystem::create_directory(data / "session.json");
        if (c.blocked == Blocked::Settings) {
            std::filesystem::create_directory(data / "settings.json");
        }
        AppState fresh{std::string(kDefaultUrl)};
        auto result = init_paths(fresh, data);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_TRUE(result.error().message().starts_with(c.message_start))
            << c.name << ": " << result.error().message();
    }
}

// A FIFO would hold start-up for ever and a link to /dev/zero would be read until memory runs
// out; either in place of the session, the settings or the token key stops start-up at once
// with the file named.
TEST_F(InitPathsTest, AFifoOrAnEndlessFileInPlaceOfAProgramFileStopsStartUpNamingIt) {
    // The key lies beside data_dir under XDG_DATA_HOME, not in it, so a copy of the data directory
    // does not carry the key along.
    const auto key_file = dir.path() / "xdg" / "vorn-keys" / "session-token.key";
    struct Case {
        std::filesystem::path file;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {data_dir / "session.json", ErrorKind::Io,
         "I/O error: " + (data_dir / "session.json").string() + ": not a regular file"},
        {data_dir / "settings.json", ErrorKind::Io,
         "I/O error: " + (data_dir / "settings.json").string() + ": not a regular file"},
        {key_file, ErrorKind::Vault,
         "token vault error: token key " + key_file.string() + ": not a regular file"},
    };
    // A sealed session, so that its token needs the key.
    ASSERT_TRUE(save_session(data_dir / "session.json", SavedSession{5, "tok", "n", "e"}));
    const std::string session_text = read_text(data_dir / "session.json");
    for (const Case& c : cases) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(c.file.string() + (fifo ? " as a fifo" : " as a link to /dev/zero"));
            const std::string kept = read_text(c.file);
            // The name has to be free first: neither a FIFO nor a link can be made over an
            // existing file.
            std::filesystem::remove(c.file);
            if (fifo) {
                make_fifo(c.file);
            } else {
                std::filesystem::create_symlink("/dev/zero", c.file);
            }
            AppState fresh{std::string(kDefaultUrl)};
            auto result = init_paths(fresh, data_dir);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), c.kind);
            EXPECT_EQ(result.error().message(), c.message);
            // This takes away the link, not /dev/zero. It must come before the write, which would
            // otherwise wait on a FIFO that has no reader or vanish into the device.
            std::filesystem::remove(c.file);
            write_text(c.file, kept);
        }
    }
    // The failed starts left the session as it was, and the token opens again once the key's own
    // bytes are back.
    EXPECT_EQ(read_text(data_dir / "session.json"), session_text);
    AppState fresh{std::string(kDefaultUrl)};
    ASSERT_TRUE(init_paths(fresh, data_dir));
    EXPECT_EQ(fresh.session.get()->token, "tok");
}

TEST_F(InitPathsTest, DataDirectoryThatCannotBeCreatedIsAnIoError) {
    // A regular file as the parent makes the creation fail for every user, root included, which
    // permission bits would not.
    write_text(dir.path() / "file", "");
    auto result = init_paths(state, dir.path() / "file" / "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Io);
}

TEST_F(InitPathsTest, RefusedDatabaseStopsStartUpWithItsDbError) {
    // A directory in the database's place. Making it also makes data_dir, so the failure comes
    // from the database and not from the data directory.
    std::filesystem::create_directories(data_dir / "vorn.db");
    auto result = init_paths(state, data_dir);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Db);
}

// A kill during a settings or session write leaves the write's temporary file; the next start
// removes it, but not one that a process still running may be writing.
TEST_F(InitPathsTest, StartUpRemovesTemporaryFilesThatKilledProcessesLeft) {
    // The child ends at once through _exit, which skips the exit handlers it inherited from the
    // test program. It has to be waited for: until then it stays a zombie and its process number
    // still counts as in use.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // For process 4321 and count 0 this gives .vorn-4321-0.tmp.
    const auto staged_by = [](pid_t pid, int n) {
        return ".vorn-" + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
    };
    std::filesystem::create_directories(data_dir);
    // A name with the number of the starting process itself is cleared as well.
    const std::string left[] = {staged_by(gone, 0), staged_by(::getpid(), 3)};
    // The parent process is still running, so its file stays; the second name has no number as its
    // count and the third lacks the prefix.
    const std::string kept[] = {staged_by(::getppid(), 1), ".vorn-1-x.tmp", "notes.tmp"};
    for (const auto& name : left)
        write_text(data_dir / name, "{\"base_url\":");
    for (const auto& name : kept)
        write_text(data_dir / name, "kept");

    ASSERT_TRUE(init_paths(state, data_dir));
    for (const auto& name : left)
        EXPECT_FALSE(std::filesystem::exists(data_dir / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(std::filesystem::exists(data_dir / name)) << name;
}

}  // namespace
}  // namespace vorn
