/*
 * Pins the exact bytes the JSON writing helpers append to a caller's string. Strings go through a
 * table of escapes, integers are tried at the ends of the 64-bit range, and small objects are
 * built with ObjectWriter and ArrayWriter. Both writers add to the same string as they are called,
 * so an array begun under a key has to be closed before its object gets another field.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// The name also becomes part of the test's name, so names must still differ once other characters
// have become underscores.
struct EscapeCase {
    std::string_view name;
    std::string_view input;
    std::string_view json;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesExactBytes) {
    // Starting from "x" shows that earlier text is kept and the string is added behind it.
    std::string out = "x";
    json::appendString(out, GetParam().input);
    std::string want = "x";
    want += GetParam().json;
    EXPECT_EQ(out, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTest,
    ::testing::Values(
        EscapeCase{"empty", "", R"("")"},
        EscapeCase{"plain", "Acme Ltd. (v2) #1 ~ ok", R"("Acme Ltd. (v2) #1 ~ ok")"},
        EscapeCase{"quote and backslash", R"(a"b\c/d)", R"("a\"b\\c/d")"},
        EscapeCase{"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        EscapeCase{"other controls", std::string_view("\0\x01\x0b\x0e\x1f", 5), R"("\u0000\u0001\u000b\u000e\u001f")"},
        EscapeCase{"html", "<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
        EscapeCase{"del raw", "a\x7f" "b", "\"a\x7f" "b\""},
        EscapeCase{"line separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"("a\u2028b\u2029c")"},
        EscapeCase{"neighbours of separators raw", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
        EscapeCase{"utf8 raw", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
        EscapeCase{"invalid byte", "a\xFF" "b", R"("a\ufffdb")"},
        EscapeCase{"each invalid byte", "\xC0\xAF", R"("\ufffd\ufffd")"},
        EscapeCase{"surrogate bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"above max", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"cut off before ascii", "\xE2\x82<", R"("\ufffd\ufffd\u003c")"},
        EscapeCase{"cut off at end", "ok\xF0\x9F", R"("ok\ufffd\ufffd")"},
        EscapeCase{"valid after invalid", "\x80\xC3\xA9", "\"\\ufffd\xC3\xA9\""}),
    [](const auto& info) {
        std::string n(info.param.name);
        // GoogleTest allows only letters, digits and underscores in these names. The cast matters
        // because isalnum is undefined for negative values other than EOF.
        for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

// Plain runs alternate with escaped, raw and invalid bytes, so a run copied from a wrong start or
// to a wrong end would show.
TEST(EscapeTest, LongMixedTextKeepsRunsIntact) {
    std::string in;
    std::string want = "\"";
    for (int i = 0; i < 1000; ++i) {
        in += "some plain words ";
        want += "some plain words ";
        in += "<\xC3\xA9\xFF\n";
        want += "\\u003c\xC3\xA9\\ufffd\\n";
    }
    want += '"';
    std::string out;
    json::appendString(out, in);
    EXPECT_EQ(out, want);
}

TEST(IntTest, WritesDecimal) {
    std::string out;
    json::appendInt(out, 0);
    out += ' ';
    json::appendInt(out, -42);
    out += ' ';
    json::appendInt(out, std::numeric_limits<std::int64_t>::max());
    out += ' ';
    // The minimum has no positive counterpart in 64 bits, so negating it before writing the digits
    // would overflow.
    json::appendInt(out, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(out, "0 -42 9223372036854775807 -9223372036854775808");
}

TEST(ObjectWriterTest, BuildsListReplyShape) {
    std::string out;
    json::ObjectWriter obj(out);
    json::ArrayWriter arr(obj.key("customers"));
    // The array is written into the string that key returns; next supplies the comma between
    // elements and the place to append one.
    arr.next() += "{}";
    arr.next() += "{}";
    arr.close();
    obj.field("page", std::int64_t{1}).field("pageSize", std::int64_t{10});
    obj.field("total", std::int64_t{2}).field("totalPages", std::int64_t{1});
    obj.close();
    EXPECT_EQ(out, R"({"customers":[{},{}],"page":1,"pageSize":10,"total":2,"totalPages":1})");
}

TEST(ObjectWriterTest, BuildsImportReplyShape) {
    std::string out;
    json::ObjectWriter obj(out);
    obj.field("duplicateCount", std::int64_t{0})
        .field("importedCount", std::int64_t{3})
        .field("message", "Customers imported successfully");
    obj.close();
    EXPECT_EQ(out, R"({"duplicateCount":0,"importedCount":3,"message":"Customers imported successfully"})");
}

TEST(ObjectWriterTest, EmptyContainers) {
    std::string out;
    json::ObjectWriter obj(out);
    json::ArrayWriter(obj.key("a")).close();
    obj.field("s", "<x>");
    obj.close();
    EXPECT_EQ(out, R"({"a":[],"s":"\u003cx\u003e"})");
}

}  // namespace
