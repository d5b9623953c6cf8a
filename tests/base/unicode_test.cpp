/*
 * Checks UTF-8 validation and repair, character classes and two trimming functions on literal
 * inputs. The trimmers differ on purpose: one strips Unicode white space such as U+00A0, the other
 * only ASCII white space and keeps everything else as content.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string_view>

namespace dp::base {
namespace {

TEST(Utf8, ValidityAndLossyReplacement) {
    EXPECT_TRUE(is_valid_utf8("Caf\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    // The literal is split because a hex escape takes every hex digit that follows, so "\xFFb"
    // would be read as one oversized escape.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence is one U+FFFD
}

TEST(UnicodeClasses, LettersNumbersAndWhiteSpace) {
    EXPECT_TRUE(is_alphanumeric(U'\u00E9'));
    EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic digit three (Nd)
    EXPECT_TRUE(is_alphanumeric(U'\u00B2'));  // superscript two (No)
    EXPECT_TRUE(is_alphanumeric(U'\u00BD'));  // one half (No)
    EXPECT_TRUE(is_alphanumeric(U'\u4E2D'));
    EXPECT_FALSE(is_alphanumeric(U'\U0001F600'));
    EXPECT_FALSE(is_alphanumeric(U':'));
    EXPECT_TRUE(is_white_space(U'\u00A0'));
    // The leading U+00A0 is two bytes in UTF-8, and both must go together with the plain space
    // after it.
    EXPECT_EQ(trim_white_space("\xC2\xA0 #EXTM3U\t\r"), "#EXTM3U");
}

TEST(TrimAsciiWhiteSpace, RemovesOnlyAsciiWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view text, trimmed;
    } cases[] = {
        {" \t\r\n\fbytes=0-9 \t", "bytes=0-9"},
        {"script-src 'self'", "script-src 'self'"},
        {"  a  b  ", "a  b"},
        {" \t\r\n", ""},
        {"", ""},
        // Other white space and control characters are content.
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {"\vx\v", "\vx\v"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace dp::base
