#include "json/string_scan.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace {

// What the parser reads for a string with these contents, or nothing when
// it refuses them.
std::optional<std::string> parsed(std::string_view contents) {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse("\"" + std::string(contents) + "\"", ec, {}, options);
    if (ec || !v.is_string()) return std::nullopt;
    return std::string(v.get_string());
}

struct ScanCase {
    std::string contents;  // up to the closing quote
    bool taken;
    bool escaped;
};

class ScanStringTest : public ::testing::TestWithParam<ScanCase> {};

// Taken contents end at their closing quote and read as the parser reads
// them, written whole or a byte at a time, at any alignment.
TEST_P(ScanStringTest, FindsTheEndAndReadsAsTheParser) {
    const ScanCase& c = GetParam();
    for (std::size_t pad = 0; pad < 16; ++pad) {
        const std::string text = std::string(pad, 'x') + c.contents + "\",\"after\"";
        const char* begin = text.data() + pad;
        bool escaped = true;
        const char* close = json::scanString(begin, text.data() + text.size(), escaped);
        if (!c.taken) {
            EXPECT_EQ(close, nullptr) << c.contents;
            continue;
        }
        ASSERT_EQ(close, begin + c.contents.size()) << c.contents;
        EXPECT_EQ(escaped, c.escaped) << c.contents;
        const auto expected = parsed(c.contents);
        ASSERT_TRUE(expected) << c.contents;
        std::string value;
        json::appendUnescaped(value, c.contents);
        EXPECT_EQ(value, *expected) << c.contents;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanStringTest,
    ::testing::Values(
        ScanCase{"", true, false}, ScanCase{"plain text", true, false},
        ScanCase{std::string(40, 'a') + ",;<>&", true, false},
        ScanCase{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, false},
        // Bytes that are not UTF-8 are the parser's to keep as they are.
        ScanCase{"bad \xFF\xC3 bytes", true, false},
        ScanCase{"a \\\"quoted\\\" word", true, true}, ScanCase{"back\\\\slash", true, true},
        ScanCase{"\\\\", true, true}, ScanCase{"ends in \\\\\\\\", true, true},
        ScanCase{"\\/\\b\\f\\n\\r\\t", true, true},
        ScanCase{"\\u003c\\u003E\\u0026\\u0000\\u001f", true, true},
        ScanCase{"\\u00e9\\u00E9\\u07ff\\u0800\\u2028\\ufffd\\uFFFF", true, true},
        ScanCase{std::string(30, 'q') + "\\\"" + std::string(30, 'r'), true, true},
        // Surrogates, other escapes and control bytes are the parser's.
        ScanCase{"\\ud83d\\ude00", false, false}, ScanCase{"\\udfff", false, false},
        ScanCase{"\\x41", false, false}, ScanCase{"\\u12", false, false}, ScanCase{"\\u12g4", false, false},
        ScanCase{"tab\there", false, false}, ScanCase{std::string(20, 'a') + "\n", false, false},
        ScanCase{"\x7F is not a control byte to JSON", true, false}));

TEST(ScanStringTest, RefusesContentsCutShort) {
    for (const std::string& text : std::vector<std::string>{"no closing quote", "escape at the end \\", "\\u00", std::string(40, 'a')}) {
        bool escaped = false;
        EXPECT_EQ(json::scanString(text.data(), text.data() + text.size(), escaped), nullptr) << text;
    }
}

}  // namespace
