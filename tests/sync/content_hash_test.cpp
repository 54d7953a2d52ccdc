/*
 * Checks the small helpers a sync builds on against fixed tables: the hex digest of some bytes,
 * the file name an upload is given, and the time in whole milliseconds since 1970. They share no
 * state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sync/content_hash.hpp"
#include "sync/epoch_clock.hpp"
#include "sync/upload_filename.hpp"

namespace vorn {
namespace {

TEST(Sha256Hex, GivesThePublishedDigestsInLowercase) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // A million bytes are exactly 15,625 blocks of 64, so the padding needs a block of its own.
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(sha256_hex(bytes), c.digest) << c.input.size();
    }
}

TEST(UploadFilename, DependsOnThePlatformAndTheHumanName) {
    const std::string id = "0100000000001000";
    const struct {
        const char* platform;
        std::optional<std::string> human_name;
        std::string expected;
    } cases[] = {
        {"cemu", "Zelda", id + " __ Zelda.wiiu"},
        {"cemu", std::nullopt, id + ".wiiu"},
        {"cemu", "", id + ".wiiu"},
        {"cemu", " ", id + " __  .wiiu"},
        {"cemu", "A/B: C", id + " __ A/B: C.wiiu"},
        {"Cemu", "Zelda", id},
        {"ryujinx", "Zelda", id},
        {"", std::nullopt, id},
    };
    // Only the exact platform "cemu" gets the name and the ending; "Cemu" yields the bare id. An
    // empty name counts as none, but a single space is kept, which leaves two spaces before
    // ".wiiu".
    for (const auto& c : cases) {
        TrackedFolder folder;
        folder.platform = c.platform;
        RyujinxTitle title;
        title.title_id = id;
        title.human_name = c.human_name;
        EXPECT_EQ(upload_filename(folder, title), c.expected)
            << c.platform << " " << c.human_name.value_or("(none)");
    }
}

TEST(NowEpochMs, CountsWholeMillisecondsAndNothingBefore1970) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    const struct {
        system_clock::time_point time;
        std::int64_t expected;
    } cases[] = {
        {epoch, 0},
        {epoch + duration_cast<system_clock::duration>(nanoseconds(1'999'900'000)), 1999},
        {epoch - duration_cast<system_clock::duration>(nanoseconds(1'000)), 0},
        {system_clock::from_time_t(-86400 * 180), 0},
        {system_clock::from_time_t(1'700'000'000) + milliseconds(123), 1'700'000'000'123},
    };
    // 1,999,900,000 ns are 1999.9 ms and give 1999, cut and not rounded. Times before 1970 give 0,
    // never a negative number.
    for (const auto& c : cases) {
        EXPECT_EQ(epoch_ms_at(c.time), c.expected) << c.time.time_since_epoch().count();
    }
}

TEST(NowEpochMs, ReadsTheWallClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int64_t now = now_epoch_ms();
    // Both values are cut to whole milliseconds, so equal ones are fine; the minute above leaves
    // room for a slow machine.
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60'000);
}

}  // namespace
}  // namespace vorn
