/*
 * Exercises read_page_message on well-formed, malformed and oversized texts: what it takes from a
 * call, the one error for a bad shape, and the size check that comes before parsing.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/page_message.hpp"

namespace vorn::shell {
namespace {

TEST(PageMessage, TakesTheNameAndTheArguments) {
    auto read = read_page_message(R"({"cmd":"list_titles","args":{"path":"/p"},"options":{}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->cmd, "list_titles");
    EXPECT_EQ(read->args, R"({"path":"/p"})");

    read = read_page_message(R"({"cmd":"sign_out"})");
    ASSERT_TRUE(read) << read.error();
    // Missing args read as the JSON text null, not as an empty string.
    EXPECT_EQ(read->args, "null");
}

TEST(PageMessage, WithoutAStringNamedCmdIsMalformed) {
    for (const char* text : {"", "[]", R"({"args":{}})", R"({"cmd":7})", R"({"cmd":"a")",
                             R"({"cmd":["a"]})", R"({"cmd":"a","args":[1,})"}) {
        auto read = read_page_message(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), "malformed IPC message") << text;
    }
}

// A call of the page padded with white space to `bytes` in all.
std::string message_of(std::size_t bytes) {
    std::string text = R"({"cmd":"list_folders","args":[0,0,0]})";
    // The padding goes before the closing brace, where JSON allows white space, so the text stays
    // valid. `bytes` must be at least the unpadded length, or the unsigned subtraction wraps.
    text.insert(text.size() - 1, bytes - text.size(), ' ');
    return text;
}

// Not even a message that could never parse is read past the bound: the refusal names sizes.
TEST(PageMessage, OneOverTheBoundIsRefusedUnread) {
    auto read = read_page_message(message_of(kMaxPageMessageBytes));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->cmd, "list_folders");

    read = read_page_message(message_of(kMaxPageMessageBytes + 1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              "IPC message of 1048577 bytes is larger than the limit of 1048576 bytes");
    // One brace plus 1048576 zeros gives 1048577 bytes, one over the bound.
    const std::string unparsable = "{" + std::string(kMaxPageMessageBytes, '0');
    EXPECT_TRUE(read_page_message(unparsable).error().starts_with("IPC message of 1048577 bytes"));
}

}  // namespace
}  // namespace vorn::shell
