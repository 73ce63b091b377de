/*
 * Holds json::findSyntaxError to the exact text it gives for the first fault, and to no result at
 * all for a well-formed text. Its second argument picks the mode: false demands that the whole
 * text be one value, true stops after the first value. The depth limit has its own test, as does
 * quoteChar, whose forms appear in the expected messages.
 */
#include "json/syntax.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string_view text;
    std::string_view message;  // empty: well-formed
};

class WholeDocumentTest : public ::testing::TestWithParam<Case> {};

TEST_P(WholeDocumentTest, NamesFirstFault) {
    const auto got = json::findSyntaxError(GetParam().text, false);
    if (GetParam().message.empty()) {
        // The dereference after << runs only when the expectation fails, and then got holds a
        // message.
        EXPECT_FALSE(got.has_value()) << *got;
    } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, GetParam().message);
    }
}

// A text cut off inside a value is an unexpected end, as in nul, while nulL has a wrong character
// to name. A number ends after a leading zero, so the 1 in [01] stands where a comma or bracket
// belongs. An unpaired high surrogate is reported at the character after the escape, a low one at
// a digit inside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeDocumentTest,
    ::testing::Values(
        Case{"[]", ""}, Case{" \t\r\n[ ] \n", ""}, Case{"null", ""}, Case{"0", ""}, Case{"-0.5e+10", ""},
        Case{"1E-2", ""}, Case{R"({"a":[true,false,null,"x\u00e9\n",{}]})", ""},
        Case{"\"\xFF\xFE\"", ""}, Case{R"("\ud83d\ude00")", ""},
        Case{"", "unexpected end of JSON input"}, Case{"   ", "unexpected end of JSON input"},
        Case{"[", "unexpected end of JSON input"}, Case{R"([{"a":)", "unexpected end of JSON input"},
        Case{R"(["abc)", "unexpected end of JSON input"}, Case{"[tru", "unexpected end of JSON input"},
        Case{"-", "unexpected end of JSON input"}, Case{"1.", "unexpected end of JSON input"},
        Case{"x", "invalid character 'x' looking for beginning of value"},
        Case{"[1,]", "invalid character ']' looking for beginning of value"},
        Case{"[1 2]", "invalid character '2' after array element"},
        Case{"[01]", "invalid character '1' after array element"},
        Case{"{]", "invalid character ']' looking for beginning of object key string"},
        Case{"{\"a\",", "invalid character ',' after object key"},
        Case{"{\"a\":1]", "invalid character ']' after object key:value pair"},
        Case{"[] x", "invalid character 'x' after top-level value"},
        Case{"[]]", "invalid character ']' after top-level value"},
        Case{"nul", "unexpected end of JSON input"},
        Case{"nulL", "invalid character 'L' in literal null (expecting 'l')"},
        Case{"tRue", "invalid character 'R' in literal true (expecting 'r')"},
        Case{"-a", "invalid character 'a' in numeric literal"},
        Case{"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        Case{"1e+", "unexpected end of JSON input"},
        Case{"1e+x", "invalid character 'x' in exponent of numeric literal"},
        Case{"\"a\x01\"", "invalid character '\\x01' in string literal"},
        Case{"\"a\tb\"", "invalid character '\\t' in string literal"},
        Case{R"("\a")", "invalid character 'a' in string escape code"},
        Case{R"("\u00g0")", "invalid character 'g' in \\u hexadecimal character escape"},
        Case{R"("\ud800")", "invalid character '\"' after \\u escape (unpaired surrogate)"},
        Case{R"("\udc00")", "invalid character '0' in \\u hexadecimal character escape (unpaired surrogate)"},
        Case{"'a'", "invalid character '\\'' looking for beginning of value"},
        Case{"\xEF\xBB\xBF[]", "invalid character '\\xef' looking for beginning of value"}));

TEST(FirstValueTest, IgnoresWhatFollows) {
    for (std::string_view text : {"{} x", "null x", "nullx", "12x", "\"s\"]", "[1]]"}) {
        EXPECT_FALSE(json::findSyntaxError(text, true).has_value()) << text;
    }
    // This fault lies inside the first value, so ignoring the rest does not hide it.
    EXPECT_EQ(json::findSyntaxError("{\"a\" 1} x", true), "invalid character '1' after object key");
    EXPECT_EQ(json::findSyntaxError(" ", true), "unexpected end of JSON input");
}

TEST(DepthTest, LimitIsTenThousandLevels) {
    const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    EXPECT_FALSE(json::findSyntaxError(ok, false).has_value());
    // One level more than the limit; the message names the bracket that opens a level too many.
    const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
    EXPECT_EQ(json::findSyntaxError(deep, false), "invalid character '[' exceeded max depth");
}

// The forms are enclosed in single quotes, so a double quote stays bare and a single quote is
// escaped. Bytes are quoted one at a time: 0xc3, which begins a two-byte UTF-8 character, is shown
// alone in hex.
TEST(QuoteCharTest, Forms) {
    EXPECT_EQ(json::quoteChar('x'), "'x'");
    EXPECT_EQ(json::quoteChar('"'), "'\"'");
    EXPECT_EQ(json::quoteChar('\''), "'\\''");
    EXPECT_EQ(json::quoteChar('\n'), "'\\n'");
    EXPECT_EQ(json::quoteChar(0x01), "'\\x01'");
    EXPECT_EQ(json::quoteChar(0x7f), "'\\x7f'");
    EXPECT_EQ(json::quoteChar(0xc3), "'\\xc3'");
}

}  // namespace
