/*
 * Lower-cases, trims and collapses UTF-8 text by ICU's character data. Trimming and collapsing
 * step through the bytes one code point at a time with a shared decoder and cut at byte offsets,
 * so ill-formed bytes pass through unchanged. Lower-casing instead converts the whole string to
 * UTF-16 and back.
 */
#include "platform/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vorn::unicode {
namespace {

struct CodePoint {
    UChar32 value;
    std::size_t end;  // offset just past it
};

CodePoint next_code_point(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(offset);
    UChar32 c = 0;
    // The macro moves `i` past at least one byte, so the loops built on this end, and sets `c`
    // negative for an ill-formed sequence.
    U8_NEXT(bytes, i, length, c);
    return {c, static_cast<std::size_t>(i)};
}

// Ill-formed bytes (c < 0) are not white space.
bool is_white_space(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

}  // namespace

std::string to_lower_full(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    // The root locale gives the language-neutral mapping (no Turkish dotless i and the like).
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string_view trim_white_space(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        CodePoint cp = next_code_point(utf8, begin);
        if (!is_white_space(cp.value)) break;
        begin = cp.end;
    }
    // `end` trails the last character that is not white space: for "a b " it goes 1, 1, 3, 3,
    // leaving "a b". Text of white space alone gives an empty view.
    std::size_t end = begin;
    for (std::size_t i = begin; i < utf8.size();) {
        CodePoint cp = next_code_point(utf8, i);
        if (!is_white_space(cp.value)) end = cp.end;
        i = cp.end;
    }
    return utf8.substr(begin, end - begin);
}

std::string collapse_white_space(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    bool in_run = false;
    for (std::size_t i = 0; i < utf8.size();) {
        CodePoint cp = next_code_point(utf8, i);
        if (is_white_space(cp.value)) {
            in_run = true;
        } else {
            // The space waits for the next visible character, so a run at the end writes none.
            if (in_run && !out.empty()) out.push_back(' ');
            in_run = false;
            out.append(utf8.substr(i, cp.end - i));
        }
        i = cp.end;
    }
    return out;
}

}  // namespace vorn::unicode
