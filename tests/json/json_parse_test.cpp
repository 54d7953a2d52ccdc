#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn::json
