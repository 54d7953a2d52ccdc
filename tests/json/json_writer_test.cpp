/*
 * Checks the JSON writer three ways: quoting one string, building a document call by call, and
 * writing back a value that the parser made.
 */
#include <gtest/gtest.h>

#include "json/json_value.hpp"
#include "json/json_writer.hpp"

namespace vorn::json {
namespace {

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
    const std::string text =
        std::string("a\"b\\c\b\t\n\f\r") + '\x01' + '\x1f' + "\x7f" + "\xC3\xA9/";
    EXPECT_EQ(quote(text), "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9/\"");
    // Built by count, since a plain literal would stop at the zero.
    EXPECT_EQ(quote(std::string(1, '\0')), "\"\\u0000\"");
}

TEST(JsonWriter, WritesKeysInTheOrderGivenWithCommas) {
    Writer w;
    w.begin_object();
    w.key("b").integer(-1);
    w.key("a").begin_array().null().boolean(true).string("x").end_array();
    w.key("c").optional_string(std::nullopt);
    w.end_object();
    EXPECT_EQ(w.text(), R"({"b":-1,"a":[null,true,"x"],"c":null})");
}

TEST(JsonWriter, RoundTripsAParsedValueInMemberOrder) {
    // Here z stands before a, and 3.5e1 must not come back as 35.
    const std::string text = R"({"z":[1,-2,3.5e1,"s"],"a":{"k":null,"t":false}})";
    auto value = parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(to_json(*value), text);
}

}  // namespace
}  // namespace vorn::json
