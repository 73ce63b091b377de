/*
 * Checks UTF-8 validation, repair and sequence lengths. Each table entry pairs an input with its
 * repaired form, and one test body draws three checks from it: the repair itself, the verdict on
 * the input, and that repaired text is valid.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view repaired;
};

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

class Utf8Test : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8Test, RepairsEachBadByte) {
    const Case& c = GetParam();
    EXPECT_EQ(util::toValidUTF8(c.input), c.repaired);
    // An input is valid exactly when repair leaves it alone, so the table needs no separate column
    // for the verdict.
    EXPECT_EQ(util::isValidUTF8(c.input), c.input == c.repaired);
    EXPECT_TRUE(util::isValidUTF8(util::toValidUTF8(c.input)));
}

// Each bad byte gets its own three-byte U+FFFD, so a cut-off E2 82 gives two of them and the
// letter after it survives. The case with a NUL passes its length of 4, since a string_view built
// from a bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Case{"empty", "", ""}, Case{"ascii", "plain text, 0123456789 long enough for words", "plain text, 0123456789 long enough for words"},
        Case{"nul and del", std::string_view("a\0b\x7f", 4), std::string_view("a\0b\x7f", 4)},
        Case{"two byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        Case{"three byte", "\xE2\x82\xAC and \xEF\xBF\xBD", "\xE2\x82\xAC and \xEF\xBF\xBD"},
        Case{"four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        Case{"max code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Case{"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
        Case{"bad lead bytes", "\xC0\xC1\xF5\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Overlong forms: each byte stands alone.
        Case{"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"overlong three", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"overlong four", "\xF0\x80\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        Case{"above max", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"cut off then valid", "\xE2\x82" "a\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD" "a\xC3\xA9"},
        Case{"cut off at end", "ok\xF0\x9F\x98", "ok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"bad after long ascii run", "abcdefghijklmnop\xFFqrstuvwxyz", "abcdefghijklmnop\xEF\xBF\xBDqrstuvwxyz"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "nul and del" becomes
        // nul_and_del.
        std::string n(info.param.name);
        for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST(Utf8Test, SequenceLengths) {
    EXPECT_EQ(util::utf8SequenceLength("a", 0), 1u);
    EXPECT_EQ(util::utf8SequenceLength("\xC3\xA9", 0), 2u);
    EXPECT_EQ(util::utf8SequenceLength("\xE2\x80\xA8", 0), 3u);
    EXPECT_EQ(util::utf8SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
    // A sequence cut off by the end of the text and a start on a continuation byte both give 0.
    EXPECT_EQ(util::utf8SequenceLength("\xC3", 0), 0u);
    EXPECT_EQ(util::utf8SequenceLength("\xC3\xA9", 1), 0u);
    EXPECT_EQ(kFFFD.size(), 3u);
}

}  // namespace
