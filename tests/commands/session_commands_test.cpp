/*
 * Checks the session and base URL commands by looking at both places where their state lives: the
 * value in memory and the file in the data folder. The session is planted straight into the back
 * end's state, so no server or pairing is needed. File errors are forced by putting a non-empty
 * directory where the file belongs, and the two commands then differ: signing out drops the
 * session anyway, while setting a URL keeps the old one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/settings_file.hpp"
#include "backend_fixture.hpp"
#include "json/json_writer.hpp"
#include "test_support/files.hpp"

namespace vorn::commands {
namespace {

// The quote inside the token makes the reply show that values are escaped: it must come back as
// tok\"en.
const SavedSession kSession{42, "tok\"en", "Ada", "ada@example.test"};

TEST(SessionCommands, CurrentSessionAnswersTheRecordWithItsTokenOrNull) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    EXPECT_EQ(backend.call("current_session"), value("null"));

    backend.state().session.set(kSession);
    EXPECT_EQ(backend.call("current_session"),
              value(R"({"device_id":42,"token":"tok\"en","user_name":"Ada",)"
                    R"("user_email":"ada@example.test"})"));
}

TEST(SessionCommands, SignOutForgetsTheSessionAndDeletesItsFileTwiceOver) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    backend.state().session.set(kSession);
    const auto file = backend.data_dir() / "session.json";
    // Written by hand so that there is a file to delete; its content does not matter here.
    std::ofstream(file) << "{}";

    EXPECT_EQ(backend.call("sign_out"), value("null"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(backend.call("current_session"), value("null"));
    // Now there is neither a session nor a file, and signing out still succeeds.
    EXPECT_EQ(backend.call("sign_out"), value("null"));
}

TEST(SessionCommands, SignOutForgetsTheSessionEvenWhenTheFileStays) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    backend.state().session.set(kSession);
    // A non-empty directory in place of the file cannot be removed.
    const auto file = backend.data_dir() / "session.json";
    std::filesystem::create_directories(file / "inside");

    const Reply reply = backend.call("sign_out");
    EXPECT_FALSE(reply.ok);
    // Only the fixed start of the message is compared; the reason that follows is left open.
    EXPECT_TRUE(reply.json.starts_with(R"({"kind":"io","message":"I/O error: )")) << reply.json;
    EXPECT_TRUE(std::filesystem::exists(file));
    // The command failed, but the device must not stay signed in because of a file that cannot be
    // deleted.
    EXPECT_EQ(backend.call("current_session"), value("null"));
}

TEST(SessionCommands, SignOutBeforeStartUpStillForgetsTheSession) {
    Backend backend;
    backend.state().session.set(kSession);
    EXPECT_EQ(
        backend.call("sign_out"),
        rejected(R"({"kind":"internal","message":"internal: session path not initialized"})"));
    EXPECT_FALSE(backend.state().session.get());
}

TEST(SessionCommands, SetBaseUrlStoresOtherUrlsAsGivenAndTheDefaultAsNull) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    const auto file = backend.data_dir() / "settings.json";

    // The URL is not checked or tidied: a trailing slash, an empty text and plain words are all
    // kept as given.
    for (const char* url : {"https://saves.example.test/", "", "not a url"}) {
        EXPECT_EQ(backend.call("set_base_url", R"({"url":)" + json::quote(url) + "}"),
                  value("null"));
        EXPECT_EQ(read_text(file), "{\n  \"base_url\": " + json::quote(url) + "\n}");
        EXPECT_EQ(backend.call("current_base_url"), value(json::quote(url)));
    }

    // The default is written as null, yet current_base_url still answers the full URL.
    EXPECT_EQ(backend.call("set_base_url", R"({"url":"http://127.0.0.1:8000"})"), value("null"));
    EXPECT_EQ(read_text(file), "{\n  \"base_url\": null\n}");
    EXPECT_EQ(backend.call("current_base_url"), value(R"("http://127.0.0.1:8000")"));
}

TEST(SessionCommands, FiftySetBaseUrlCallsAtOnceAllSucceedAndLeaveTheFileWithTheUrlInMemory) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    std::vector<std::future<Reply>> answers;
    // Fifty different URLs are sent without waiting, so which one is written last is not known.
    for (int i = 0; i < 50; ++i) {
        answers.push_back(
            backend.send("set_base_url", R"({"url":"http://server-)" + std::to_string(i) + "\"}"));
    }
    for (auto& answer : answers)
        EXPECT_EQ(answer.get(), value("null"));

    // The test therefore asks only that the file and the memory hold the same URL, whichever won.
    auto stored = load_settings(backend.data_dir() / "settings.json");
    ASSERT_TRUE(stored && stored->base_url);
    EXPECT_EQ(backend.call("current_base_url"), value(json::quote(*stored->base_url)));
    // The exact list of names shows that no temporary file of a write is left behind.
    EXPECT_EQ(names_in(backend.data_dir()), (std::vector<std::string>{"settings.json", "vorn.db"}));
}

TEST(SessionCommands, SetBaseUrlKeepsTheOldUrlWhenTheFileCannotBeWritten) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    ASSERT_EQ(backend.call("set_base_url", R"({"url":"http://first"})"), value("null"));
    // A non-empty directory where the file goes makes the final rename fail.
    const auto file = backend.data_dir() / "settings.json";
    // The first call has written the file, which must go before a directory can take its name.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "inside");

    const Reply reply = backend.call("set_base_url", R"({"url":"http://second"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.json.starts_with(R"({"kind":"io","message":"I/O error: )")) << reply.json;
    // A failed write must leave the old URL in use, or memory and file would disagree.
    EXPECT_EQ(backend.call("current_base_url"), value(R"("http://first")"));
}

TEST(SessionCommands, SetBaseUrlWithoutUrlLeavesTheSettingsFileAlone) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    // The key is misspelt, so `url` is missing. The data folder is new, so a settings file could
    // only come from this call.
    const Reply reply = backend.call("set_base_url", R"({"uri":"http://x"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(std::filesystem::exists(backend.data_dir() / "settings.json"));
}

TEST(SessionCommands, SetBaseUrlKeepsTheSession) {
    Backend backend;
    ASSERT_TRUE(backend.start());
    backend.state().session.set(kSession);
    ASSERT_EQ(backend.call("set_base_url", R"({"url":"http://other"})"), value("null"));
    EXPECT_EQ(backend.state().session.get(), kSession);
}

}  // namespace
}  // namespace vorn::commands
