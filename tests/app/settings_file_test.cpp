/*
 * Checks the settings file, which holds the base URL, in both directions. Reading is lenient: a
 * missing, damaged or oversized file gives the defaults as a success, while a directory in its
 * place is an error. Writing is strict: a URL that cannot be encoded or is too long is refused,
 * and a failed write leaves the target as it was.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "app/settings_file.hpp"
#include "test_support/files.hpp"
#include "test_support/refusals.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

TEST(SettingsFile, WritesExactlyThreeLinesWithoutAFinalLineFeed) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    struct Case {
        AppSettings settings;
        std::string bytes;
    };
    // Quotes, the backslash and the tab are escaped and é is written as it is; an absent URL
    // becomes null and reads back as absent.
    const Case cases[] = {
        {{"https://sync.example.org"}, "{\n  \"base_url\": \"https://sync.example.org\"\n}"},
        {{std::nullopt}, "{\n  \"base_url\": null\n}"},
        {{"http://h/\"q\"\\é\t"}, "{\n  \"base_url\": \"http://h/\\\"q\\\"\\\\é\\t\"\n}"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(save_settings(path, c.settings));
        EXPECT_EQ(read_text(path), c.bytes);
        auto loaded = load_settings(path);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, c.settings);
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, AnythingButAValidRecordReadsAsTheDefaults) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    // One fault makes the whole record count for nothing: of a key given twice neither value is
    // taken, and a good record followed by a second one is dropped too.
    const std::string_view cases[] = {
        "",
        "{\"base_url\": \"http://a\"",
        "{\"base_url\": 5}",
        "{\"base_url\": null}",
        "not json",
        "[\"http://a\"]",
        "{\"base_url\": \"http://a\"} {}",
        "{\"base_url\": \"http://a\", \"base_url\": \"http://b\"}",
        "\xEF\xBB\xBF{\"base_url\": \"http://a\"}",
    };
    for (const auto text : cases) {
        write_text(path, text);
        auto loaded = load_settings(path);
        ASSERT_TRUE(loaded) << text;
        EXPECT_EQ(*loaded, AppSettings{}) << text;
    }
    EXPECT_EQ(*load_settings(dir.path() / "missing.json"), AppSettings{});
}

TEST(SettingsFile, ExtraKeysAndSurroundingWhiteSpaceAreAccepted) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    // Unknown keys are passed over whatever they hold, nested values included.
    write_text(path, " \r\n{\"theme\": {\"x\": [1]}, \"base_url\": \"http://a:1\"}\n\t ");
    EXPECT_EQ(*load_settings(path), AppSettings{"http://a:1"});
}

TEST(SettingsFile, UnreadableFileIsAnIoError) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "settings.json");
    auto loaded = load_settings(dir.path() / "settings.json");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
    EXPECT_EQ(loaded.error().message(),
              "I/O error: " + (dir.path() / "settings.json").string() + ": not a regular file");
}

// A settings file is one address: anything much larger is no settings file of ours, so it
// counts as damaged and is kept for the user to look at; the writer never makes one.
TEST(SettingsFile, AFileLargerThanSettingsCanBeReadsAsTheDefaultsAndStays) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    const std::string padding(64 * 1024, ' ');
    // The record takes 24 bytes, so the file comes to 65560 and passes the limit of 65536 by its
    // trailing spaces alone.
    const std::string oversized = "{\"base_url\": \"http://a\"}" + padding;
    write_text(path, oversized);
    auto loaded = load_settings(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, AppSettings{});
    EXPECT_EQ(read_text(path), oversized);
    // At the bound it is still read.
    write_text(path, oversized.substr(0, 64 * 1024));
    // Cut to 65536 bytes, the file has lost just 24 spaces and its record is whole.
    EXPECT_EQ(*load_settings(path), AppSettings{"http://a"});

    write_text(path, "{\"base_url\": \"http://a\"}");
    // Here the padding sits inside the URL, so the encoded text itself is too long; the small file
    // written before must survive the refusal.
    auto huge = save_settings(path, {"http://" + padding});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "internal: settings encode: larger than 65536 bytes");
    EXPECT_EQ(*load_settings(path), AppSettings{"http://a"});
}

TEST(SettingsFile, WritingCreatesMissingParentsAndNeedsAParent) {
    TempDir dir;
    const auto nested = dir.path() / "a" / "b" / "settings.json";
    ASSERT_TRUE(save_settings(nested, {"http://x"}));
    EXPECT_EQ(*load_settings(nested), AppSettings{"http://x"});

    // A bare file name has no parent path and is refused, not taken as relative to the working
    // directory.
    auto orphan = save_settings("settings.json", {});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), AppError::internal("settings path has no parent"));
}

TEST(SettingsFile, AFailedWriteLeavesTheTargetAsItWasAndNoTemporaryFile) {
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    ASSERT_TRUE(save_settings(path, {"http://old"}));
    const std::string old_bytes = read_text(path);
    // The byte 0xff never occurs in UTF-8, so the URL cannot be put into JSON; that is an Internal
    // error, not an Io one.
    auto unencodable = save_settings(path, {"http://\xff"});
    ASSERT_FALSE(unencodable);
    EXPECT_EQ(unencodable.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(read_text(path), old_bytes);

    {
        // A write that fails as on a full disk names the settings file, not the staged one.
        const test::LoweredLimit size_limit(RLIMIT_FSIZE, 8);
        // The new text takes 30 bytes and the limit allows 8. Without the limit the write would
        // succeed, so the test stops here if it could not be set.
        ASSERT_TRUE(size_limit.in_effect());
        auto unwritten = save_settings(path, {"http://new"});
        ASSERT_FALSE(unwritten);
        EXPECT_EQ(unwritten.error().message(),
                  "I/O error: write " + path.string() + ": File too large (os error 27)");
    }
    EXPECT_EQ(read_text(path), old_bytes);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

    // A non-empty directory in the target's place makes the rename fail.
    std::filesystem::remove(path);
    // The old file had to be removed first, as no directory can be made below a file's name.
    std::filesystem::create_directories(path / "kept");
    auto blocked = save_settings(path, {"http://new"});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    // The directory in the way keeps its contents.
    EXPECT_EQ(names_in(path), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace vorn
