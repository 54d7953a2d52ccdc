#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "commands/command.hpp"
#include "json/json_value.hpp"

namespace vorn::commands {

// The arguments of one direct call of a command body, written as JSON text by the test. It
// holds the parsed value for the reader it hands out, so use it within one call's expression.
class ArgsOf {
public:
    ArgsOf(std::string_view command, std::string_view json_text)
        : value_(parsed(json_text)), args_(command, value_) {}
    ArgsOf(const ArgsOf&) = delete;
    ArgsOf& operator=(const ArgsOf&) = delete;

    // Implicit, so that a call reads as the command's own: body(state, args_of(...)).
    operator const Args&() const { return args_; }  // NOLINT(google-explicit-constructor)

private:
    static json::Value parsed(std::string_view json_text) {
        auto value = json::parse(json_text);
        EXPECT_TRUE(value) << json_text;
        return value ? std::move(*value) : json::Value{};
    }

    json::Value value_;
    Args args_;
};

inline ArgsOf args_of(std::string_view command, std::string_view json_text) {
    return ArgsOf(command, json_text);
}

}  // namespace vorn::commands
