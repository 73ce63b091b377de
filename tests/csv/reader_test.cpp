/*
 * Checks the CSV reader through its two entry points, one that collects the records and one that
 * hands them over singly. A shared table of inputs runs through both: the first test compares with
 * the expected records, the second demands that the two entry points agree on records, failures
 * and messages. Separate tests pin the exact wording of errors, the byte offsets given with the
 * records, and the handling of very large fields.
 */
#include "csv/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Records = std::vector<csv::Record>;

struct Case {
    const char* name;
    std::string input;
    Records want;       // ignored when fails
    bool fails = false;
};

// The UTF-8 byte order mark. The reader keeps it as data, so a quote right after it counts as a
// quote inside an unquoted field.
std::string bom = "\xEF\xBB\xBF";

const std::vector<Case>& cases() {
    // The carriage return rows fix one rule: a CR belongs to the line break only directly before a
    // line feed or at the very end of the text. So "a\r\r" yields "a\r", and "\r\r\n" is a record
    // of one CR rather than a blank line. Inside quotes CRLF is read as a plain line feed. The
    // first record sets the field count for the later ones.
    static const std::vector<Case> all = {
        {"Empty", "", {}},
        {"OnlyLineBreaks", "\n\r\n\n", {}},
        {"SingleField", "a", {{"a"}}},
        {"SimpleRecords", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        {"NoFinalNewline", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"EmptyFields", ",,\na,,\n", {{"", "", ""}, {"a", "", ""}}},
        {"TrailingComma", "a,\nb,", {{"a", ""}, {"b", ""}}},
        {"QuotedSeparatorAndBreak", "\"a,b\",\"c\nd\"\n", {{"a,b", "c\nd"}}},
        {"DoubledQuote", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
        {"OnlyDoubledQuote", "\"\"\"\"\n", {{"\""}}},
        {"EmptyQuoted", "\"\",\"\"\n", {{"", ""}}},
        {"CRLFLines", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"CRLFInsideQuotes", "\"x\r\ny\",z\r\n", {{"x\ny", "z"}}},
        {"QuotedEndsWithCRLF", "\"x\"\r\n\"y\"\r\n", {{"x"}, {"y"}}},
        {"FinalCRDropped", "a,b\r", {{"a", "b"}}},
        {"FinalCRAfterQuote", "\"a\",b\nc,\"d\"\r", {{"a", "b"}, {"c", "d"}}},
        {"FinalCROnlyLastOne", "a\r\r", {{"a\r"}}},
        {"LoneCRIsData", "a\rb,c\n", {{"a\rb", "c"}}},
        {"LoneCRInQuotes", "\"a\rb\"\n", {{"a\rb"}}},
        {"CRBeforeSeparator", "a\r,b\n", {{"a\r", "b"}}},
        {"LoneCRLineIsRecord", "\r\r\n", {{"\r"}}},
        {"BlankLinesSkipped", "\n\na,b\n\n\r\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
        {"BlankLineInsideQuotesKept", "\"a\n\nb\"\n", {{"a\n\nb"}}},
        {"SpacesLineIsOneField", "a\n  \nb\n", {{"a"}, {"  "}, {"b"}}},
        {"LeadingSpacesKept", " a, b \n", {{" a", " b "}}},
        {"BomKeptInUnquotedField", bom + "name,x\n1,2\n", {{bom + "name", "x"}, {"1", "2"}}},
        {"BomBeforeQuoteFails", bom + "\"name\",x\n", {}, true},
        {"SpaceBeforeQuoteFails", "a, \"b\"\n", {}, true},
        {"BareQuoteFails", "ab\"c\n", {}, true},
        {"BareQuoteLaterLineFails", "a,b\nc,d\"\n", {}, true},
        {"TextAfterClosingQuoteFails", "\"a\"b,c\n", {}, true},
        {"SpaceAfterClosingQuoteFails", "\"a\" ,c\n", {}, true},
        {"LoneCRAfterClosingQuoteFails", "\"a\"\rb\n", {}, true},
        {"UnterminatedQuoteFails", "a,\"bc\n", {}, true},
        {"UnterminatedQuoteAtEndFails", "a\n\"", {}, true},
        {"UnterminatedQuoteFinalCRFails", "\"a\r", {}, true},
        {"FewerFieldsFails", "a,b,c\n1,2\n", {}, true},
        {"MoreFieldsFails", "a,b\n1,2\n3,4,5\n", {}, true},
        {"ShortRecordAtEndFails", "a,b\n1,2\n3,4\n5\n", {}, true},
        {"FieldCountAcrossQuotedBreak", "a,b\n\"x\ny\",z\n", {{"a", "b"}, {"x\ny", "z"}}},
        {"BinaryBytes", std::string("a\0b,\xff\n", 6), {{std::string("a\0b", 3), "\xff"}}},
    };
    return all;
}

class CsvReadAll : public testing::TestWithParam<Case> {};

TEST_P(CsvReadAll, Parses) {
    const Case& c = GetParam();
    auto got = csv::readAll(c.input);
    if (c.fails) {
        ASSERT_FALSE(got.has_value()) << "records: " << got->size();
        // Only the presence of a message is checked here; the wording is pinned in
        // CsvReadAllErrors.
        EXPECT_FALSE(got.error().message.empty());
    } else {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.want);
    }
}

// Record by record, the same records come, each once everything up to the
// next record has been read; a text that fails fails the same way.
TEST_P(CsvReadAll, RecordByRecordAgrees) {
    const Case& c = GetParam();
    Records got;
    std::vector<std::size_t> consumed;
    auto st = csv::forEachRecord(c.input, [&](csv::Record& record, std::size_t at) {
        // The visitor gets a record it may change, so it can be moved out instead of copied.
        got.push_back(std::move(record));
        consumed.push_back(at);
    });
    auto all = csv::readAll(c.input);
    // Both entry points must accept or both refuse; only then is it sound to compare messages or
    // dereference the results below.
    ASSERT_EQ(st.has_value(), all.has_value());
    if (!st) {
        EXPECT_EQ(st.error().message, all.error().message);
        return;
    }
    EXPECT_EQ(got, *all);
    for (std::size_t i = 0; i < consumed.size(); ++i) {
        EXPECT_LE(consumed[i], c.input.size());
        if (i > 0) {
            // Offsets grow strictly, because a record takes up at least one byte of the text.
            EXPECT_LT(consumed[i - 1], consumed[i]);
        }
        // What lies after the last record holds no other one.
        if (i + 1 == consumed.size()) {
            // The remainder may hold blank lines, as in BlankLinesSkipped, and must then read as
            // no records without failing.
            auto rest = csv::readAll(std::string_view(c.input).substr(consumed[i]));
            ASSERT_TRUE(rest);
            EXPECT_TRUE(rest->empty());
        }
    }
}

TEST(CsvForEachRecord, HandsOverTheRecordsBeforeAFailure) {
    std::vector<std::size_t> consumed;
    Records got;
    auto st = csv::forEachRecord("a,b\r\n1,2\n3\n", [&](csv::Record& record, std::size_t at) {
        got.push_back(record);
        consumed.push_back(at);
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "record on line 3: wrong number of fields");
    EXPECT_EQ(got, (Records{{"a", "b"}, {"1", "2"}}));
    // "a,b\r\n" is 5 bytes and "1,2\n" another 4, so the second offset is 9. The short third
    // record is never handed over.
    EXPECT_EQ(consumed, (std::vector<std::size_t>{5, 9}));
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, CsvReadAll, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct MessageCase {
    std::string input;
    std::string message;
};

TEST(CsvReadAllErrors, MessagesName) {
    const std::vector<MessageCase> cases = {
        {"a,b\n1,2\n3\n", "record on line 3: wrong number of fields"},
        {"a,b\nxy,abc\"d\n", "parse error on line 2, column 7: bare \" in non-quoted field"},
        {"a,\"b\"c\n", "parse error on line 1, column 5: extraneous or missing \" in quoted field"},
        {"a\n\"b\nc", "record on line 2; parse error on line 3, column 2: extraneous or missing \" in quoted field"},
    };
    for (const auto& c : cases) {
        auto got = csv::readAll(c.input);
        ASSERT_FALSE(got.has_value()) << c.input;
        EXPECT_EQ(got.error().message, c.message) << c.input;
    }
}

TEST(CsvReadAll, EnormousField) {
    // 8 MiB in one field, far more than a small fixed buffer would hold.
    std::string big(8 << 20, 'x');
    big[1000] = ',';  // quoted, so the separator is data
    std::string text = "h1,h2\n\"" + big + "\",tail\r\n";
    auto got = csv::readAll(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[1][0], big);
    EXPECT_EQ((*got)[1][1], "tail");

    // The same size without quotes or a final line break: one record with one field, ended only by
    // the end of the text.
    std::string unquoted(8 << 20, 'y');
    auto plain = csv::readAll(unquoted);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), 1u);
    EXPECT_EQ((*plain)[0][0].size(), unquoted.size());
}

TEST(CsvReadAll, ManyDoubledQuotesStayLinear) {
    // A field made of millions of escaped quotes parses in one pass.
    std::string field;
    // 1,048,576 doubled quotes make 2 MiB of input, and each pair must come back as one quote.
    for (int i = 0; i < 1 << 20; ++i) field += "\"\"";
    auto got = csv::readAll("\"" + field + "\"");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)[0][0], std::string(1 << 20, '"'));
}

}  // namespace
