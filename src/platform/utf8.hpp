#pragma once

#include <string>
#include <string_view>

namespace vorn::utf8 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// The bytes as text, each ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// Unicode standard recommends).
std::string lossy(std::string_view bytes);

}  // namespace vorn::utf8
