// Quoting of the CSV writer, and that what it writes reads back the same.
#include <gtest/gtest.h>

#include "csv/reader.h"
#include "csv/writer.h"

namespace {

struct QuotingCase {
    std::string field;
    std::string written;
};

TEST(CsvWriter, QuotesOnlyWhatMustBeQuoted) {
    // Comma, quote, LF and CR force quoting; outer spaces, a leading "=", a NUL and non-ASCII
    // letters do not. The explicit length 8 keeps the bytes after the NUL, which a plain literal
    // would lose.
    const QuotingCase cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"  spaced  ", "  spaced  "},
        {"=1+2", "=1+2"},
        {"0123", "0123"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\ronly", "\"cr\ronly\""},
        {"crlf\r\n", "\"crlf\r\n\""},
        {"Ünïcödé", "Ünïcödé"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) {
        std::string out;
        csv::appendField(out, c.field);
        EXPECT_EQ(out, c.written) << c.field;
        // Quoting adds at least the two outer quotes, so the written text differs from the field
        // exactly when it was quoted.
        EXPECT_EQ(csv::needsQuotes(c.field), c.written != c.field) << c.field;
    }
}

TEST(CsvWriter, RecordsEndInCrlfAndReadBack) {
    // The line break is a bare LF on purpose: the reader turns a quoted CRLF into LF, so that
    // would not read back the same.
    const std::vector<std::string> fields = {"a,b", "", "q\"", "x\ny", "plain"};
    std::vector<std::string_view> views(fields.begin(), fields.end());
    std::string out;
    csv::appendRecord(out, views);
    csv::appendRecord(out, views);
    EXPECT_EQ(out, "\"a,b\",,\"q\"\"\",\"x\ny\",plain\r\n\"a,b\",,\"q\"\"\",\"x\ny\",plain\r\n");
    auto back = csv::readAll(out);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], fields);
}

}  // namespace
