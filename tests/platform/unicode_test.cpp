/*
 * Checks lower-casing, trimming and white-space collapsing of UTF-8 text through tables of input
 * and expected output.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.hpp"

namespace vorn::unicode {
namespace {

struct Mapping {
    std::string in;
    std::string out;
};

// The mapping depends on context and can change the length: sigma takes another form at the end of
// a word, and the two bytes of U+0130 become three.
TEST(Unicode, LowerCasesWithTheFullMappingAndTheFinalSigma) {
    const Mapping cases[] = {
        {"Alpha BETA", "alpha beta"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα
        {"\xC4\xB0", "i\xCC\x87"},  // İ becomes two characters, not a dotless or plain i
        {"", ""},
    };
    for (const Mapping& c : cases)
        EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(Unicode, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    const Mapping cases[] = {
        {"  x  y \n", "x  y"},
        {"\xE3\x80\x80\xC2\xA0Name\xE2\x80\xA8", "Name"},  // ideographic space, NBSP, LS
        {"\xE2\x80\x8BName", "\xE2\x80\x8BName"},          // zero-width space is not White_Space
        {" \t\r\n", ""},
        {"", ""},
    };
    for (const Mapping& c : cases)
        EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, CollapsesEveryWhiteSpaceRunToOneSpace) {
    // A run at either end vanishes instead of leaving a space. The literal is split before B
    // because a hex escape would take that letter in as a digit.
    const Mapping cases[] = {
        {"   Sample\n  Game \t\r\n Title ", "Sample Game Title"},
        {"A\xC2\xA0\xE3\x80\x80"
         "B",
         "A B"},
        {"\n\n", ""},
        {"one", "one"},
    };
    for (const Mapping& c : cases)
        EXPECT_EQ(collapse_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorn::unicode
