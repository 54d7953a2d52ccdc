#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "json/json_value.hpp"

namespace vorn::commands {

// The arguments of one direct call of a command body, written as JSON text by the test. It
// holds the text for the reader it hands out, so use it within one call's expression.
class ArgsOf {
public:
    ArgsOf(std::string_view command, std::string_view json_text)
        : text_(checked(json_text)), args_(command, text_) {}
    ArgsOf(const ArgsOf&) = delete;
    ArgsOf& operator=(const ArgsOf&) = delete;

    // Implicit, so that a call reads as the command's own: body(state, args_of(...)).
    operator const Args&() const { return args_; }  // NOLINT(google-explicit-constructor)

private:
    static std::string checked(std::string_view json_text) {
        EXPECT_TRUE(json::parse(json_text)) << json_text;
        return std::string(json_text);
    }

    std::string text_;
    Args args_;
};

inline ArgsOf args_of(std::string_view command, std::string_view json_text) {
    return ArgsOf(command, json_text);
}

}  // namespace vorn::commands
