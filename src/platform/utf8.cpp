/*
 * Checks, repairs and trims UTF-8 without any library. Validation and repair share one decoder,
 * which reports either a sequence's length or how many bytes one replacement character stands for.
 * The cut at the end of a text looks only at the last few bytes and does not validate what comes
 * before.
 */
#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn::utf8 {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `maximal` set to the length of the
// maximal ill-formed subpart to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& maximal) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    maximal = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // These bounds narrow the second byte only: after E0 or F0 a lower one would be overlong,
    // after ED a higher one a surrogate, after F4 a higher one above U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char low = k == 1 ? lo : static_cast<unsigned char>(0x80);
        const unsigned char high = k == 1 ? hi : static_cast<unsigned char>(0xBF);
        if (b < low || b > high) return 0;
        // For E2 82 41 the byte 82 fits and 41 does not, so `maximal` is 2: `lossy` writes one
        // U+FFFD for E2 82 and resumes at 41.
        maximal = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t maximal = 0;
        const std::size_t n = sequence_at(bytes, i, maximal);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t maximal = 0;
        const std::size_t n = sequence_at(bytes, i, maximal);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += maximal;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool has_control_bytes(std::string_view bytes) {
    return std::ranges::any_of(bytes, [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string_view whole_characters(std::string_view text) {
    std::size_t start = text.size();
    // A character has at most three continuation bytes.
    for (int back = 0; back < 3 && start > 0; ++back) {
        if ((static_cast<unsigned char>(text[start - 1]) & 0xC0) != 0x80) break;
        --start;
    }
    if (start == 0) return text;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For 61 E2 82, `start` stops at 2 and the lead E2 at offset 1 wants 3 bytes: 1 + 3 exceeds 3,
    // so only 61 is kept.
    return start - 1 + length > text.size() ? text.substr(0, start - 1) : text;
}

}  // namespace vorn::utf8
