#pragma once

#include <string>
#include <string_view>

// Unicode rules on UTF-8 text. The only user of ICU.
namespace vorn::unicode {

// The default full lower-case mapping of the whole string: a character may become several,
// and a capital sigma at the end of a word becomes a final sigma. Ill-formed sequences come
// out as U+FFFD.
std::string to_lower_full(std::string_view utf8);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view utf8);

// Every run of Unicode White_Space (line breaks included) becomes one space; none is left at
// either end.
std::string collapse_white_space(std::string_view utf8);

}  // namespace vorn::unicode
