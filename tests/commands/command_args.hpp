#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "commands/command.hpp"
#include "json/json_value.hpp"

namespace vorn::commands {

// The arguments of one direct call of a command body, written as JSON text by the test.
inline Args args_of(std::string_view command, std::string_view json_text) {
    auto value = json::parse(json_text);
    EXPECT_TRUE(value) << json_text;
    return Args(command, value ? std::move(*value) : json::Value{});
}

}  // namespace vorn::commands
