/*
 * Pins down how a RyujinxTitle is written to JSON, read back, ordered in a list and located on
 * disk. The writer and the reader are tested apart against literal text and then together in a
 * round trip, so a mistake shared by both would still show in the literal cases. The ordering test
 * sorts a mixed list with compare_titles, and the last test changes APPDATA to see where the
 * default save folder lands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json_value.hpp"
#include "saves/ryujinx_title.hpp"
#include "test_support/save_layout.hpp"
#include "test_support/scoped_env.hpp"

namespace vorn {
namespace {

// The path and size are the same for each title built here, so only the name and the id can decide
// the order in the sorting test.
RyujinxTitle named(std::string id, std::optional<std::string> name) {
    return RyujinxTitle{std::move(id), std::move(name), "/s", 0};
}

TEST(RyujinxTitle, WritesKeysInOrderWithNullForAnAbsentName) {
    // UINT64_MAX is 18446744073709551615, which a double cannot hold exactly, so the expected
    // digits show that the size is written as a whole number without rounding.
    RyujinxTitle title{"0100000000001000", std::nullopt, "/saves/a b/0", UINT64_MAX};
    EXPECT_EQ(to_json(title),
              R"({"title_id":"0100000000001000","human_name":null,"subtree_path":"/saves/a b/0",)"
              R"("total_bytes":18446744073709551615})");
    title.human_name = "Ze \"Game\"";
    // The byte 0xFF never occurs in valid UTF-8. The writer puts U+FFFD, the bytes EF BF BD, in
    // its place, so the output stays valid text although the path itself is not.
    title.subtree_path = std::string("/saves/\xFF/0");
    EXPECT_EQ(to_json(title),
              "{\"title_id\":\"0100000000001000\",\"human_name\":\"Ze \\\"Game\\\"\","
              "\"subtree_path\":\"/saves/\xEF\xBF\xBD/0\",\"total_bytes\":18446744073709551615}");
    EXPECT_EQ(to_json(std::vector<RyujinxTitle>{}), "[]");
}

TEST(RyujinxTitle, ReadsTheObjectAndTheArrayOfFourValues) {
    const RyujinxTitle expected{"01", std::nullopt, "/p/0", 42};
    // The three texts must give the same title. An absent human_name equals a null one, keys may
    // come in any order, an unknown key such as extra is skipped, and the array form goes by
    // position alone.
    for (
        const char* text : {
            R"({"title_id":"01","subtree_path":"/p/0","total_bytes":42})",
            R"({"extra":[1],"total_bytes":42,"human_name":null,"subtree_path":"/p/0","title_id":"01"})",
            R"(["01",null,"/p/0",42])",
        }) {
        auto title = json::read_text<RyujinxTitle>(text);
        ASSERT_TRUE(title) << text << ": " << title.error();
        EXPECT_EQ(*title, expected) << text;
    }
    auto full = json::read_text<RyujinxTitle>(R"(["01","Name","/p/0",18446744073709551615])");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->human_name, "Name");
    EXPECT_EQ(full->total_bytes, UINT64_MAX);
}

TEST(RyujinxTitle, RoundTripsThroughItsWrittenForm) {
    const RyujinxTitle title{"0100000000001000", "Name", "/a/b", 7};
    EXPECT_EQ(json::read_text<RyujinxTitle>(to_json(title)), title);
}

TEST(RyujinxTitle, RefusesIllFormedArguments) {
    struct Case {
        const char* text;
        const char* fault;
    };
    // The kind of fault depends on the number: -1 is an integer outside the range, while 1.5, 1e3
    // and 2^64 (one more than UINT64_MAX) are reported as the wrong type. When several fields are
    // missing, title_id is named first.
    const Case cases[] = {
        {R"({"title_id":"01","subtree_path":"/p","total_bytes":-1})", "invalid value"},
        {R"({"title_id":"01","subtree_path":"/p","total_bytes":1.5})", "invalid type"},
        {R"({"title_id":"01","subtree_path":"/p","total_bytes":1e3})", "invalid type"},
        {R"({"title_id":"01","subtree_path":"/p","total_bytes":18446744073709551616})",
         "invalid type"},
        {R"({"title_id":"01","total_bytes":1})", "missing field `subtree_path`"},
        {R"({"human_name":"x"})", "missing field `title_id`"},
        {R"({"title_id":"01","subtree_path":7,"total_bytes":1})", "invalid type"},
        {R"({"title_id":"01","title_id":"02","subtree_path":"/p","total_bytes":1})",
         "duplicate field `title_id`"},
        {R"(["01",null,"/p"])", "invalid length 3"},
        {R"(["01",null,"/p",1,2])", "invalid length 5"},
    };
    for (const Case& c : cases) {
        auto title = json::read_text<RyujinxTitle>(c.text);
        ASSERT_FALSE(title) << c.text;
        // Searching backwards from position 0 can match only at the start, so the message must
        // begin with the fault and may go on with further detail.
        EXPECT_EQ(title.error().rfind(c.fault, 0), 0u) << c.text << ": " << title.error();
    }
}

TEST(RyujinxTitle, SortsByLowerCasedNameThenId) {
    const std::string final_sigma_upper = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";  // ΟΔΟΣ
    const std::string final_sigma = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82";        // οδος
    const std::string medial_sigma = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83";       // οδοσ
    std::vector<RyujinxTitle> titles = {
        named("05", "beta"),
        named("04", "Alpha"),
        named("03", "alpha"),
        named("09", std::nullopt),
        named("08", "zelda"),
        named("07", "Zelda"),
        named("12", final_sigma_upper),
        named("11", final_sigma),
        named("10", medial_sigma),
    };
    // A stable sort keeps tied titles in input order, so the input lists 04 before 03 and 08
    // before 07. They come out swapped only if the id breaks the tie. The nameless 09 sorts first.
    std::ranges::stable_sort(titles, compare_titles);
    std::vector<std::string> ids;
    for (const RyujinxTitle& t : titles)
        ids.push_back(t.title_id);
    // ΟΔΟΣ lower-cases to οδος (final sigma) and so ties with it, both before οδοσ.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"09", "03", "04", "05", "07", "08", "11", "12", "10"}));
}

TEST(RyujinxTitle, DefaultSaveRootFollowsAppdata) {
    struct Case {
        std::optional<std::string> appdata;
        std::optional<std::filesystem::path> root;
    };
    const Case cases[] = {
        {"/home/u/AppData/Roaming", "/home/u/AppData/Roaming/Ryujinx/bis/user/save"},
        {"/home/u/AppData/Roaming/", "/home/u/AppData/Roaming/Ryujinx/bis/user/save"},
        {"", "Ryujinx/bis/user/save"},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // An APPDATA that is set but empty still gives a root, a relative one, whereas an unset
        // variable gives none.
        ScopedEnv env("APPDATA", c.appdata);
        EXPECT_EQ(default_ryujinx_save_root(), c.root) << c.appdata.value_or("(unset)");
    }
}

}  // namespace
}  // namespace vorn
