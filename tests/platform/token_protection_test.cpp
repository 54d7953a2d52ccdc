/*
 * Runs TokenProtection against key files and machine ids in a temp dir and checks who can open a
 * sealed token again. Sealing creates or replaces the key file when needed and ties the result to
 * the machine id; opening needs the same pair and leaves the key file as it finds it. An unprotect
 * call has three outcomes: the token, an empty optional for a value that does not open, or an
 * error when the key's place holds something other than a regular file.
 */
#include <gtest/gtest.h>

#include <expected>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/token_protection.hpp"
#include "test_support/files.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace vorn {
namespace {

constexpr std::string_view kToken = "dev-token-0123456789";

// One user's key folder and two machines' ids, all inside a temp dir.
class TokenProtectionTest : public testing::Test {
protected:
    // Writes just the id files. The key folder stays absent, so a test can watch the first sealing
    // create it.
    TokenProtectionTest() {
        write_text(dir.path() / "machine-a", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
        write_text(dir.path() / "machine-b", "9b0e33c1f0d84b6f8a7c2e5d4f3a2b1c\n");
    }
    // Objects made here share state through the disk: two with the same key name meet the same key
    // file. The name may hold steps such as ../other.key, which puts that key in data instead of
    // data/keys.
    TokenProtection on_machine(std::string_view machine,
                               std::string_view key_name = "session-token.key") const {
        return TokenProtection(TokenKeyLocation{key_dir() / key_name, dir.path() / machine});
    }
    std::filesystem::path key_dir() const { return dir.path() / "data" / "keys"; }

    TempDir dir;
};

TEST_F(TokenProtectionTest, SealedTokenOpensAgainAsPaddedBase64) {
    const auto protection = on_machine("machine-a");
    auto sealed = protection.protect(kToken);
    ASSERT_TRUE(sealed) << sealed.error();
    // Whole groups of four match the first branch; the second ends in a padded group, as dGVzdA==
    // does with dGVz, then dA, then ==.
    EXPECT_TRUE(std::regex_match(*sealed, std::regex("^([A-Za-z0-9+/]{4})+$|^([A-Za-z0-9+/]{4})*"
                                                     "[A-Za-z0-9+/]{2}(==|[A-Za-z0-9+/]=)$")))
        << *sealed;
    EXPECT_EQ(sealed->find(kToken), std::string::npos);
    EXPECT_EQ(protection.unprotect(*sealed), std::string(kToken));
    // An empty token opens as an empty string, which is distinct from the empty optional given for
    // a value that does not open.
    EXPECT_EQ(protection.unprotect(*protection.protect("")), std::string());
}

TEST_F(TokenProtectionTest, EachSealingDiffersButAllOpen) {
    const auto protection = on_machine("machine-a");
    auto first = protection.protect(kToken);
    auto second = protection.protect(kToken);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(protection.unprotect(*second), std::string(kToken));
}

TEST_F(TokenProtectionTest, KeyFileIsCreatedOnFirstUseForTheUserOnlyAndKept) {
    const auto key_file = key_dir() / "session-token.key";
    const auto protection = on_machine("machine-a");
    EXPECT_EQ(protection.unprotect("c29tZXRoaW5n"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(key_file)) << "opening never creates a key";

    ASSERT_TRUE(protection.protect(kToken));
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(key_dir()), 0700u);
    const std::string key = read_text(key_file);
    EXPECT_EQ(key.size(), 32u);
    // The second sealing must reuse the key: a fresh one would leave the token sealed before it
    // unopenable.
    ASSERT_TRUE(protection.protect(kToken));
    EXPECT_EQ(read_text(key_file), key);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_dir()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary key file is left behind";
}

TEST_F(TokenProtectionTest, SealedTokenDoesNotOpenOnAnotherMachineOrWithAnotherKey) {
    auto sealed = on_machine("machine-a").protect(kToken);
    ASSERT_TRUE(sealed);
    // The same key file copied to a machine with another id.
    EXPECT_EQ(on_machine("machine-b").unprotect(*sealed), std::nullopt);
    // Another user's key on the same machine.
    ASSERT_TRUE(on_machine("machine-a", "other.key").protect("x"));
    // The sealing just above creates other.key, so this refusal comes from a different key and not
    // from a missing one.
    EXPECT_EQ(on_machine("machine-a", "other.key").unprotect(*sealed), std::nullopt);
    EXPECT_EQ(on_machine("no-such-machine-id").unprotect(*sealed), std::nullopt);
}

TEST_F(TokenProtectionTest, ValuesNotSealedHereDoNotOpen) {
    const auto protection = on_machine("machine-a");
    auto sealed = protection.protect(kToken);
    ASSERT_TRUE(sealed);
    std::string tampered = *sealed;
    // Swaps the middle character for a different one of the base64 alphabet, so length and
    // alphabet still fit and the content alone is altered.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "",         "plain-token",    "abcd",
        "dGVzdA==",  // Base64 of "test"
        "====",     *sealed + "AAAA", sealed->substr(0, sealed->size() - 4),
        tampered,   " " + *sealed,
    };
    for (const auto& value : cases) {
        EXPECT_EQ(protection.unprotect(value), std::nullopt) << value;
    }
}

TEST_F(TokenProtectionTest, SealingFailsWithAReasonThatNamesTheKeyFile) {
    const auto key_file = (key_dir() / "session-token.key").string();
    auto no_machine = on_machine("no-such-machine-id").protect(kToken);
    ASSERT_FALSE(no_machine);
    EXPECT_EQ(no_machine.error(), "token key " + key_file + ": no machine id");

    // Unreadable for another reason than its content: reported, and left for the user.
    std::filesystem::create_directories(key_dir() / "unreadable.key" / "inside");
    const auto unreadable = on_machine("machine-a", "unreadable.key");
    EXPECT_EQ(unreadable.prepare_key().error(),
              "token key " + (key_dir() / "unreadable.key").string() + ": not a regular file");
    EXPECT_FALSE(unreadable.protect(kToken));
    EXPECT_TRUE(std::filesystem::exists(key_dir() / "unreadable.key" / "inside"));

    auto nowhere = TokenProtection(std::nullopt).protect(kToken);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(TokenProtection(std::nullopt).unprotect("dGVzdA=="), std::nullopt);
}

// A key of the wrong size opens no token, so it is replaced rather than left to block every
// sealing; threads meeting it at once all end up sealing with the one new key.
TEST_F(TokenProtectionTest, ADamagedKeyIsReplacedOnceByTheFirstSealing) {
    const auto key_file = key_dir() / "session-token.key";
    std::filesystem::create_directories(key_dir());
    // This key lands beside key_dir, keeping it out of the folder listing at the end. The folder
    // must exist first, since the system resolves .. through a real directory.
    auto sealed_elsewhere = on_machine("machine-a", "../other.key").protect(kToken);
    ASSERT_TRUE(sealed_elsewhere);
    write_text(key_file, "too short");
    const auto protection = on_machine("machine-a");
    EXPECT_EQ(protection.unprotect(*sealed_elsewhere), std::nullopt)
        << "opening never replaces a key";
    EXPECT_EQ(read_text(key_file), "too short");

    std::vector<std::expected<std::string, std::string>> sealed(8);
    {
        // The jthreads join when this scope closes, before the slots are read. Each thread writes
        // its own element, and the vector keeps its size, so the captured references stay valid.
        std::vector<std::jthread> threads;
        for (auto& slot : sealed)
            threads.emplace_back([&] { slot = protection.protect(kToken); });
    }
    // Opening reads the key that is left on disk, so a thread that sealed with a key since
    // replaced would fail here.
    for (const auto& one : sealed) {
        ASSERT_TRUE(one) << one.error();
        EXPECT_EQ(protection.unprotect(*one), std::string(kToken));
    }
    EXPECT_EQ(read_text(key_file).size(), 32u);
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(names_in(key_dir()), std::vector<std::string>{"session-token.key"});
}

// In the key's place a FIFO would hold every reader for ever and a link to /dev/zero would be
// read without end: both are refused at once, by sealing and by opening alike, and left alone.
TEST_F(TokenProtectionTest, AKeyThatIsNoRegularFileIsAnErrorThatNamesIt) {
    const auto key_file = key_dir() / "session-token.key";
    auto sealed = on_machine("machine-a", "other.key").protect(kToken);
    ASSERT_TRUE(sealed);
    const std::string expected = "token key " + key_file.string() + ": not a regular file";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
        std::filesystem::remove(key_file);
        if (fifo) {
            make_fifo(key_file);
        } else {
            std::filesystem::create_symlink("/dev/zero", key_file);
        }
        const auto protection = on_machine("machine-a");
        EXPECT_EQ(protection.prepare_key().error(), expected);
        EXPECT_EQ(protection.protect(kToken).error(), expected);
        // The value is properly sealed, so the key is needed, and opening reports an error here
        // instead of the empty optional it gives for a missing or damaged key.
        const auto opened = protection.unprotect(*sealed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), expected);
        // A plain token does not need the key at all.
        EXPECT_EQ(protection.unprotect("plain-token"), std::nullopt);
        // symlink_status looks at the link itself; status would follow it to the device and miss
        // the type.
        EXPECT_EQ(std::filesystem::symlink_status(key_file).type(),
                  fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
    }
}

TEST_F(TokenProtectionTest, CurrentUserKeyLivesUnderTheDataFolder) {
    // Must be set before for_current_user is called, which takes the data folder from it and adds
    // vorn-keys.
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    ASSERT_TRUE(TokenProtection::for_current_user().protect(kToken));
    EXPECT_EQ(mode_of(dir.path() / "vorn-keys" / "session-token.key"), 0600u);
}

}  // namespace
}  // namespace vorn
