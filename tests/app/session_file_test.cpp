/*
 * Checks how a session is stored and read back, and how failures are reported. The token is sealed
 * with the help of a key file and a machine id, both kept in the test's temporary directory, while
 * the other fields stay readable JSON. load_session has three outcomes: a session, an empty
 * optional when there is no file, or an error, which is Vault for bad content and Io for a file
 * that cannot be read or is too large.
 */
#include <gtest/gtest.h>

#include "app/session_file.hpp"
#include "json/json_value.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

// The token is odd enough that finding it in the file's bytes can only mean it was written
// unsealed, and the quotes in the name call for escaping.
const SavedSession kSession{42, "tok-secret-9f8e7d", "Ana \"A\" Lima", "ana@example.org"};

class SessionFileTest : public testing::Test {
protected:
    SessionFileTest() {
        write_text(dir.path() / "machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
        write_text(dir.path() / "other-machine-id", "0f0e0d0c0b0a09080706050403020100\n");
    }
    // Makes a new object on the same key file at each call, so a save and a later load share just
    // what is on disk. Naming the other machine id file plays the part of another machine.
    TokenProtection protection(std::string_view machine_id_file = "machine-id") const {
        return TokenProtection(
            TokenKeyLocation{dir.path() / "keys" / "token.key", dir.path() / machine_id_file});
    }
    Result<std::optional<SavedSession>> load_text(std::string_view text) const {
        std::filesystem::create_directories(path.parent_path());
        write_text(path, text);
        return load_session(path, protection());
    }

    TempDir dir;
    // Built from dir, so it has to be declared after it.
    std::filesystem::path path = dir.path() / "data" / "session.json";
};

TEST_F(SessionFileTest, WritesCompactJsonWithTheTokenSealedAndReadsItBack) {
    ASSERT_TRUE(save_session(path, kSession, protection()));
    const std::string bytes = read_text(path);
    EXPECT_EQ(bytes.find(kSession.token), std::string::npos);
    auto stored = json::parse(bytes);
    ASSERT_TRUE(stored);
    // The sealed text is not known beforehand, so it is taken from the file; the comparison then
    // fixes all the rest: key order, escapes and no white space.
    const std::string sealed = stored->find("token")->text;
    EXPECT_EQ(bytes, "{\"device_id\":42,\"token\":\"" + sealed +
                         R"(","user_name":"Ana \"A\" Lima","user_email":"ana@example.org"})");
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"session.json"});

    auto loaded = load_session(path, protection());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, kSession);
}

TEST_F(SessionFileTest, TheFileIsForTheUserOnlyEvenWhenTheOldOneWasNot) {
    std::filesystem::create_directories(path.parent_path());
    // An old file that others may read and that holds no valid session: the write depends on
    // neither its mode nor its content.
    write_text(path, "{}");
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    ASSERT_TRUE(save_session(path, kSession, protection()));
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(SessionFileTest, ReaderRefusesFaultyFilesWithTheFaultNamed) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // The column is that of the last character read. The first text is 43 characters long, and the
    // missing key is noticed at its closing brace; the wrong type is reported at column 16, where
    // the string "1" ends. The second text lacks three keys, and device_id is the one named.
    const Case cases[] = {
        {R"({"device_id":1,"token":"t","user_name":"n"})",
         "session parse: missing field `user_email` at line 1 column 43"},
        {R"({"user_email":"e"})", "session parse: missing field `device_id` at line 1 column 18"},
        {R"({"device_id":1,"user_name":"n","user_email":"e"})",
         "session parse: missing field `token` at line 1 column 48"},
        {R"({"device_id":"1","token":"t","user_name":"n","user_email":"e"})",
         "session parse: invalid type: string \"1\", expected i64 at line 1 column 16"},
        {R"({"device_id":1,"token":"t","token":"u","user_name":"n","user_email":"e"})",
         "session parse: duplicate field `token` at line 1 column 38"},
        {"{\"device_id\":1,\"token\":\"t\",\"user_name\":\"n\",\"user_email\":\"e\"}\n{}",
         "session parse: syntax error while parsing value - unexpected '{'; expected end of input "
         "at line 2 column 1"},
    };
    for (const auto& c : cases) {
        auto loaded = load_text(c.text);
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_EQ(loaded.error().kind(), ErrorKind::Vault);
        EXPECT_EQ(loaded.error().detail(), c.message);
    }
}

TEST_F(SessionFileTest, ReaderRefusesWrongTypesAndNumbers) {
    // 1.0 and 1e3 have whole values but are not written as integers, and 9223372036854775808 is
    // one more than an int64 holds. Keys are matched by case, an array is no record, and a byte
    // order mark is not skipped.
    const std::string_view cases[] = {
        R"({"device_id":1.0,"token":"t","user_name":"n","user_email":"e"})",
        R"({"device_id":1e3,"token":"t","user_name":"n","user_email":"e"})",
        R"({"device_id":9223372036854775808,"token":"t","user_name":"n","user_email":"e"})",
        R"({"device_id":1,"token":null,"user_name":"n","user_email":"e"})",
        R"({"device_id":1,"token":"t","user_name":"n","user_email":5})",
        R"({"Device_id":1,"token":"t","user_name":"n","user_email":"e"})",
        R"([1,"t","n","e"])",
        "\xEF\xBB\xBF{\"device_id\":1,\"token\":\"t\",\"user_name\":\"n\",\"user_email\":\"e\"}",
        "",
        "{",
    };
    for (const auto text : cases) {
        auto loaded = load_text(text);
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().kind(), ErrorKind::Vault) << text;
        EXPECT_TRUE(loaded.error().detail().starts_with("session parse: ")) << text;
    }
}

TEST_F(SessionFileTest, ReaderAcceptsExtraKeysAnyOrderAndSurroundingWhiteSpace) {
    auto loaded = load_text(
        " \t\r\n{\"user_email\":\"e\",\"extra\":{\"a\":[null]},\"user_name\":\"n\","
        "\"token\":\"plain\",\"device_id\":-9223372036854775808}\r\n \t");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, (SavedSession{INT64_MIN, "plain", "n", "e"}));
}

TEST_F(SessionFileTest, PlainTokenFileReadsAndTheNextWriteSealsIt) {
    // A token that carries no seal is taken as it stands, although it looks like Base64.
    auto loaded =
        load_text(R"({"device_id":7,"token":"dGVzdA==","user_name":"n","user_email":"e"})");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->token, "dGVzdA==");

    ASSERT_TRUE(save_session(path, **loaded, protection()));
    EXPECT_EQ(read_text(path).find("dGVzdA=="), std::string::npos);
    EXPECT_EQ((*load_session(path, protection()))->token, "dGVzdA==");
}

TEST_F(SessionFileTest, CopiedToAnotherMachineTheTokenDoesNotOpen) {
    ASSERT_TRUE(save_session(path, kSession, protection()));
    auto elsewhere = load_session(path, protection("other-machine-id"));
    ASSERT_TRUE(elsewhere && *elsewhere);
    // The load itself succeeds, as the other fields are not sealed; the sign of a foreign machine
    // is a token that differs from the saved one.
    EXPECT_NE((*elsewhere)->token, kSession.token);
    EXPECT_EQ((*elsewhere)->device_id, kSession.device_id);
}

TEST_F(SessionFileTest, MissingFileIsSignedOutAndUnreadableOneIsAnIoError) {
    auto missing = load_session(path, protection());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // A directory at the file's own path: something is there, so it must not pass for signed out.
    std::filesystem::create_directories(path);
    auto unreadable = load_session(path, protection());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), ErrorKind::Io);
}

// A bearer token has to fit in a request header, so a session file of more than 64 KiB is none
// of ours; and the writer never makes one that the next start-up would refuse.
TEST_F(SessionFileTest, AFileLargerThanASessionCanBeIsAnIoErrorThatNamesIt) {
    // The limit is 65536 bytes in all, so the padding alone fills it and the JSON goes over.
    // Spaces after the record are otherwise accepted, which leaves the size as the one reason to
    // refuse.
    const std::string padding(64 * 1024, ' ');
    auto loaded =
        load_text(R"({"device_id":7,"token":"t","user_name":"n","user_email":"e"})" + padding);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              "I/O error: " + path.string() + ": larger than 65536 bytes");

    auto huge = save_session(path, SavedSession{7, "t", padding, "e"}, protection());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "token vault error: session encode: larger than 65536 bytes");
    // The plain token shows that the earlier file is still there; a new one would hold a sealed
    // token.
    EXPECT_TRUE(read_text(path).starts_with(R"({"device_id":7,"token":"t")"));
}

TEST_F(SessionFileTest, WriterFailures) {
    auto orphan = save_session("session.json", kSession, protection());
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), AppError::internal("session path has no parent"));

    auto unsealed = save_session(path, kSession, protection("no-such-machine-id"));
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error(),
              AppError::vault("session encode: token key " +
                              (dir.path() / "keys" / "token.key").string() + ": no machine id"));
    // Without a machine id nothing is written, neither a session with its token unsealed nor a
    // staged file.
    EXPECT_TRUE(names_in(path.parent_path()).empty());

    // A non-empty directory in the file's place makes the rename fail.
    std::filesystem::create_directories(path / "x");
    auto blocked = save_session(path, kSession, protection());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().detail(),
              "rename " + path.string() + ": Is a directory (os error 21)");
    // The staged file is gone after the failed rename.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"session.json"});
}

TEST(SavedSession, IpcJsonCarriesTheTokenItselfAndEscapesOnlyWhatJsonNeeds) {
    // JSON asks for escapes for quotes, backslashes and characters below 0x20, so 0x01 and the
    // line feed are escaped, while 0x7f and the bytes of ë pass through.
    const SavedSession session{-3, "t\x01\x7f", "Zoë\n", "a\\b"};
    EXPECT_EQ(session.to_ipc_json(),
              "{\"device_id\":-3,\"token\":\"t\\u0001\x7f\",\"user_name\":\"Zoë\\n\","
              "\"user_email\":\"a\\\\b\"}");
}

}  // namespace
}  // namespace vorn
