#pragma once

#include <string>
#include <string_view>

namespace vorn::utf8 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// Whether the text holds an ASCII control byte (below 0x20, or DEL): one can end a line, a
// header or a C string early.
bool has_control_bytes(std::string_view bytes);

// The bytes as text, each ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// Unicode standard recommends).
std::string lossy(std::string_view bytes);

// The text without a character left incomplete at its end, as a cut at a byte count may leave
// one.
std::string_view whole_characters(std::string_view text);

}  // namespace vorn::utf8
