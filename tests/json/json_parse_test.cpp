/*
 * Checks the JSON parser through parse(), which yields either a value tree or an error text, and
 * through member_text(), which cuts one outer member out of a text without changing how it is
 * written. Most tests run a table of inputs and add the input to the failure message, since the
 * loop alone would not tell which row failed. The error texts are part of what is checked: their
 * positions, their limits and the absence of input in them. The two functions are held to the same
 * grammar by comparing their errors on the same bad input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"

namespace vorn::json {
namespace {

TEST(JsonParse, SyntaxFaultsNameTheColumnOfTheCharacterWhereReadingStopped) {
    struct Case {
        std::string_view text;
        std::string_view position;
    };
    const Case cases[] = {
        {R"({"a":x})", " at line 1 column 6"},
        {"{} {}", " at line 1 column 4"},
        {"{}\n{}", " at line 2 column 1"},
        {"\n\n  x", " at line 3 column 3"},
        {R"({"a":1,})", " at line 1 column 8"},
        {R"({"a":1)", " at line 1 column 6"},  // end of input: just past the last character
        {std::string_view("{}\0{}", 5), " at line 1 column 3"},
        {std::string_view("1\n\0", 3), " at line 2 column 1"},
    };
    for (const auto& c : cases) {
        auto value = parse(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_TRUE(value.error().ends_with(c.position)) << c.text << " -> " << value.error();
    }
}

TEST(JsonParse, SyntaxFaultsDoNotQuoteTheInput) {
    // Input may carry tokens and errors may be logged or shown, so the fault sits inside or right
    // after the secret: an unclosed string, a raw control character, missing quotes and an unknown
    // escape. Searching for the first part of the value also catches a partial quote.
    const std::string_view cases[] = {
        R"({"token":"s3cr3t-value)",
        "{\"token\":\"s3cr3t-value\x01\"}",
        R"({"token":s3cr3t-value})",
        R"({"token":"s3cr3t-value\q"})",
    };
    for (const auto text : cases) {
        auto value = parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().find("s3cr3t"), std::string::npos) << value.error();
    }
}

TEST(JsonParse, NestingIsBoundedSoDeepInputFailsInsteadOfExhaustingTheStack) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The limit is inclusive: 128 open arrays parse, and the 129th bracket is refused at its own
    // column. The million brackets, closed or not, must fail at that point and not after recursing
    // through them.
    EXPECT_TRUE(parse(nested(128)));
    auto too_deep = parse(nested(129));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 129");
    EXPECT_FALSE(parse(nested(1'000'000)));
    EXPECT_FALSE(parse(std::string(1'000'000, '[')));
    EXPECT_FALSE(parse(R"({"a":)" + std::string(200, '[')));
}

TEST(JsonParse, IntegersAreKeptApartFromOtherNumberForms) {
    struct Case {
        std::string_view text;
        Type type;
        bool negative;
        std::uint64_t magnitude_or_bits;  // unsigned_value, or signed_value's bits when negative
    };
    // An integer is kept as such from the lowest int64 to the highest uint64; one step outside, as
    // in 18446744073709551616, it becomes a Number that keeps its source text. A fraction or
    // exponent also makes a Number, even if the value is whole, as in 1.0. -0 counts as a
    // non-negative integer 0.
    const Case cases[] = {
        {"0", Type::Integer, false, 0},
        {"-0", Type::Integer, false, 0},
        {"-9223372036854775808", Type::Integer, true, 0x8000000000000000u},
        {"18446744073709551615", Type::Integer, false, UINT64_MAX},
        {"18446744073709551616", Type::Number, false, 0},
        {"-9223372036854775809", Type::Number, false, 0},
        {"1E5", Type::Number, false, 0},
        {"1.0", Type::Number, false, 0},
    };
    for (const auto& c : cases) {
        auto value = parse(c.text);
        ASSERT_TRUE(value) << c.text << " -> " << value.error();
        EXPECT_EQ(value->type, c.type) << c.text;
        // The end offset must lie just past the last character.
        EXPECT_EQ(value->end, c.text.size()) << c.text;
        if (c.type == Type::Number) {
            EXPECT_EQ(value->text, c.text);
        } else if (c.negative) {
            EXPECT_TRUE(value->negative) << c.text;
            EXPECT_EQ(static_cast<std::uint64_t>(value->signed_value), c.magnitude_or_bits);
        } else {
            EXPECT_FALSE(value->negative) << c.text;
            EXPECT_EQ(value->unsigned_value, c.magnitude_or_bits) << c.text;
        }
    }
}

TEST(JsonParse, StringsDecodeEscapesAndRefuseBrokenUnicode) {
    auto pair = parse(R"("\ud83d\ude00\u0000\/")");
    ASSERT_TRUE(pair) << pair.error();
    // The surrogate pair becomes one character of four UTF-8 bytes, followed by the NUL and the
    // slash, which makes 6. The length is given because the literal holds a NUL.
    EXPECT_EQ(pair->text, std::string("\xF0\x9F\x98\x80\0/", 6));

    // The last entry is split in two literals because a hex escape takes in as many hex digits as
    // follow, so the 1 would otherwise become part of it.
    const std::string_view refused[] = {
        R"("\ud800")",       // lone high surrogate
        R"("\udc00")",       // lone low surrogate
        "\"\xFF\"",          // not UTF-8
        "\"\xED\xA0\x80\"",  // an encoded surrogate
        "\"\xC0\xAF\"",      // overlong
        "\"a\tb\"",          // raw control character
        R"("\x")",           // unknown escape
        "01",
        "1.",
        "+1",
        ".5",
        "NaN",
        "[1,]",
        "{\"a\" 1}",
        "\xEF\xBB\xBF"
        "1",
    };
    for (const auto text : refused)
        EXPECT_FALSE(parse(text)) << text;
}

TEST(JsonParse, RepeatedKeysAreKeptInOrderOrCollapsedToTheLast) {
    auto kept = parse(R"({"k":1,"o":{},"k":[2]})");
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->members.size(), 3u);
    // With repeated keys kept, find() returns the first of them.
    EXPECT_EQ(kept->find("k")->unsigned_value, 1u);
    EXPECT_EQ(to_json(*kept), R"({"k":1,"o":{},"k":[2]})");

    auto last = parse(R"({"k":1,"o":{},"k":[2]})", RepeatedKeys::KeepLast);
    ASSERT_TRUE(last);
    // The last value moves into the place of the first, so "k" stays ahead of "o".
    EXPECT_EQ(to_json(*last), R"({"k":[2],"o":{}})");

    auto nested = parse(R"({"a":{"x":1,"x":2},"b":[{"x":3,"x":4}],"a":{"y":5,"y":6}})",
                        RepeatedKeys::KeepLast);
    ASSERT_TRUE(nested);
    // Collapsing works at each depth, also inside arrays. The later "a" replaces the earlier one
    // whole: the two are not merged, so "x" is gone.
    EXPECT_EQ(to_json(*nested), R"({"a":{"y":6},"b":[{"x":4}]})");
}

TEST(JsonParse, EveryValueCountsTowardsTheLimitContainersIncluded) {
    // The six are the outer object, the array, 1, the inner object, null and "d". Keys are not
    // counted, and a count equal to the limit still passes.
    const std::string text = R"({"a":[1,{"b":null}],"c":"d"})";  // 6 values
    EXPECT_TRUE(parse(text, RepeatedKeys::Keep, 6));
    auto refused = parse(text, RepeatedKeys::Keep, 5);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(kTooManyValues)) << refused.error();
}

// A member's text is what parsing the whole text would give for that member, written as it was.
TEST(JsonMemberText, TakesTheFirstOuterMemberOfThatKeyAsWritten) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> args;
    };
    // Space around the member is dropped but space inside it stays, as in "[ 1 ]". An escaped key
    // is compared after decoding, and an "args" deeper down is passed over. Text that is valid but
    // has no such outer member, or is no object, gives an empty optional and not an error.
    const Case cases[] = {
        {R"({"cmd":"a","args":{"x":[1,2]},"options":{}})", R"({"x":[1,2]})"},
        {"{ \"args\" :\n\t[ 1 ] , \"b\":1}", "[ 1 ]"},
        {R"({"args":12})", "12"},
        {R"({"args":-1.5e3,"b":2})", "-1.5e3"},
        {R"({"args":"a\"b}"})", R"("a\"b}")"},
        {R"({"args":null})", "null"},
        {R"({"args":true,"args":false})", "true"},
        {R"({"\u0061rgs":{}})", "{}"},
        {R"({"a":{"args":1},"b":[{"args":2}],"args":3})", "3"},
        {R"({"a":{"args":1}})", std::nullopt},
        {R"([{"args":1}])", std::nullopt},
        {R"("args")", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const Case& c : cases) {
        auto found = member_text(c.text, "args");
        ASSERT_TRUE(found) << c.text << " -> " << found.error();
        EXPECT_EQ(*found, c.args) << c.text;
    }
}

// Also what follows the member is read: a text that would not parse gives no member.
TEST(JsonMemberText, RefusesWhatParsingRefusesWithTheSameWords) {
    // The member wanted comes first and is fine by itself; the nesting after it, 201 levels with
    // the object, is beyond the limit of 128.
    const std::string deep =
        R"({"args":1,"b":)" + std::string(200, '[') + std::string(200, ']') + "}";
    const std::string_view cases[] = {
        R"({"args":1,})",
        R"({"args":1} {})",
        "\xEF\xBB\xBF{\"args\":1}",
        R"({"args":1)",
        std::string_view("{\"args\":1}\0", 11),
        deep,
        "",
    };
    for (const std::string_view text : cases) {
        auto whole = parse(text);
        auto found = member_text(text, "args");
        ASSERT_FALSE(whole) << text;
        ASSERT_FALSE(found) << text;
        // The expected words come from parse() itself, so rewording an error needs no change here,
        // but the two functions must not drift apart.
        EXPECT_EQ(found.error(), whole.error()) << text;
    }
}

}  // namespace
}  // namespace vorn::json
