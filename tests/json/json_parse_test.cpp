#include <gtest/gtest.h>

#include <string>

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
    EXPECT_EQ(pair->text, std::string("\xF0\x9F\x98\x80\0/", 6));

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
    EXPECT_EQ(kept->find("k")->unsigned_value, 1u);
    EXPECT_EQ(to_json(*kept), R"({"k":1,"o":{},"k":[2]})");

    auto last = parse(R"({"k":1,"o":{},"k":[2]})", RepeatedKeys::KeepLast);
    ASSERT_TRUE(last);
    EXPECT_EQ(to_json(*last), R"({"k":[2],"o":{}})");

    auto nested = parse(R"({"a":{"x":1,"x":2},"b":[{"x":3,"x":4}],"a":{"y":5,"y":6}})",
                        RepeatedKeys::KeepLast);
    ASSERT_TRUE(nested);
    EXPECT_EQ(to_json(*nested), R"({"a":{"y":6},"b":[{"x":4}]})");
}

TEST(JsonParse, EveryValueCountsTowardsTheLimitContainersIncluded) {
    const std::string text = R"({"a":[1,{"b":null}],"c":"d"})";  // 6 values
    EXPECT_TRUE(parse(text, RepeatedKeys::Keep, 6));
    auto refused = parse(text, RepeatedKeys::Keep, 5);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(kTooManyValues)) << refused.error();
}

}  // namespace
}  // namespace vorn::json
