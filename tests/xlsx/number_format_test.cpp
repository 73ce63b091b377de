/*
 * Checks how numbers become text and back, and how a number format code turns a cell's text into
 * what the cell shows. The first tests fix the canonical number text and the strict decimal
 * parser, then the built-in codes by id; the rest take the renderer one feature at a time. Most
 * renderer tests go through expectRendered, which holds the one-off call and the parsed format to
 * the same result. The renderer takes text and not a double, so expected values follow the decimal
 * digits as written.
 */
#include "xlsx/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct TextCase {
    double value;
    const char* expected;
};

// At most 15 significant digits survive, so 0.1 + 0.2 (0.30000000000000004) becomes "0.3". Whole
// numbers stay plain up to 15 digits: 1e14 is written out, 1e15 gets an exponent. Small values
// stay plain while they are short, so 0.00001234 is spelled out but 0.000012345678901234 is not.
// Negative zero loses its sign.
TEST(NumberText, CanonicalForms) {
    const std::vector<TextCase> cases = {
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {-2.5, "-2.5"},
        {42, "42"},
        {-0.0, "0"},
        {1e-5, "0.00001"},
        {0.00001234, "0.00001234"},
        {123456789012345.0, "123456789012345"},
        {1e14, "100000000000000"},
        {1e15, "1E+15"},
        {1234567890123456.0, "1.23456789012346E+15"},
        {123456789012345678.0, "1.23456789012346E+17"},
        {1234567890123456789.0, "1.23456789012346E+18"},
        {-1234567890123456789.0, "-1.23456789012346E+18"},
        {1e17, "1E+17"},
        {123456789.123456789, "123456789.123457"},
        {0.1234567890123456, "0.123456789012346"},
        {0.000012345678901234, "1.2345678901234E-05"},
        {1.5e-14, "1.5E-14"},
        {1e-300, "1E-300"},
        {1.7976931348623157e308, "1.79769313486231E+308"},  // rounded down to stay a double
        {-1.7976931348623157e308, "-1.79769313486231E+308"},
        {1.79769313486231e308, "1.79769313486231E+308"},
        {5e-324, "4.94065645841247E-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(xlsx::numberText(c.value), c.expected) << c.value;
}

// The canonical text reads back as a number within 15 significant digits,
// and as the very same double whenever its shortest form is used.
TEST(NumberText, ReadsBack) {
    // A fixed seed makes the sequence repeatable. It must not be zero, because shifts and xors
    // would keep it there.
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        double v;
        std::memcpy(&v, &state, sizeof v);
        if (!std::isfinite(v)) continue;
        std::string text = xlsx::numberText(v);
        auto back = xlsx::parseDecimal(text);
        ASSERT_TRUE(back.has_value()) << text;
        // Rounding to 15 significant digits moves a value by at most 5e-15 of itself, so the bound
        // leaves some room. For the tiniest subnormals the product underflows to zero and the text
        // must read back exactly.
        EXPECT_LE(std::fabs(*back - v), std::fabs(v) * 1e-14) << text;
    }
    for (double v : {0.1, 1e-5, 123456.789, -42.0})
        EXPECT_EQ(*xlsx::parseDecimal(xlsx::numberText(v)), v);
}

// A sign, leading zeros and a point with digits on just one side are accepted. A number too small
// for a double reads as zero instead of failing.
TEST(ParseDecimal, AcceptsPlainDecimalNumbers) {
    const std::vector<std::pair<const char*, double>> cases = {
        {"0", 0},          {"-1.5", -1.5},      {"+2", 2},        {"1e3", 1000},   {"1E+3", 1000},
        {"1.5e-3", 0.0015}, {".5", 0.5},        {"5.", 5},        {"00012", 12},   {"1.23456789012346E+18", 1.23456789012346e18},
        {"1e-400", 0},     {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto& [text, value] : cases) {
        auto v = xlsx::parseDecimal(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(*v, value) << text;
    }
    auto negativeUnderflow = xlsx::parseDecimal("-1e-400");
    ASSERT_TRUE(negativeUnderflow.has_value());
    // Negative zero compares equal to 0.0, so the sign of the underflowed result is left open.
    EXPECT_EQ(*negativeUnderflow, 0.0);
}

// strtod would take several of these, such as leading blanks, hex, infinities and NaNs. Overflow
// is refused, so "1e400" gives nothing although "1e-400" gives zero.
TEST(ParseDecimal, RejectsEverythingElse) {
    for (const char* text : {"", " 1", "1 ", "-", "+", ".", "e5", "1e", "1e+", "0x10", "inf", "-inf", "nan", "NaN",
                             "1,000", "1.2.3", "--1", "1e5.5", "1e400", "-1e400", "12abc", "TRUE", "1_000", "\xef\xbc\x91"})
        EXPECT_FALSE(xlsx::parseDecimal(text).has_value()) << '"' << text << '"';
}

TEST(BuiltinNumberFormat, TableEntries) {
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "general"},
        {1, "0"},
        {2, "0.00"},
        {3, "#,##0"},
        {4, "#,##0.00"},
        {9, "0%"},
        {10, "0.00%"},
        {11, "0.00E+00"},
        {12, "# ?/?"},
        {13, "# ?\?/?\?"},
        {14, "mm-dd-yy"},
        {15, "d-mmm-yy"},
        {16, "d-mmm"},
        {17, "mmm-yy"},
        {18, "h:mm AM/PM"},
        {19, "h:mm:ss AM/PM"},
        {20, "hh:mm"},
        {21, "hh:mm:ss"},
        {22, "m/d/yy hh:mm"},
        {37, "#,##0 ;(#,##0)"},
        {38, "#,##0 ;[red](#,##0)"},
        {39, "#,##0.00 ;(#,##0.00)"},
        {40, "#,##0.00 ;[red](#,##0.00)"},
        {41, "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)"},
        {42, "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)"},
        {43, "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)"},
        {44, "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)"},
        {45, "mm:ss"},
        {46, "[h]:mm:ss"},
        {47, "mm:ss.0"},
        {48, "##0.0E+0"},
        {49, "@"},
    };
    for (const auto& [id, code] : cases) {
        auto f = xlsx::builtinNumberFormat(id);
        ASSERT_TRUE(f.has_value()) << id;
        EXPECT_EQ(*f, code) << id;
    }
    // Ids in the gaps of the table or outside it give an empty optional and not General.
    for (int id : {-1, 5, 6, 7, 8, 23, 36, 50, 164, 100000}) EXPECT_FALSE(xlsx::builtinNumberFormat(id).has_value()) << id;
}

// The fields run code, then text, while renderNumberFormat takes the text first. Both are C
// strings, so swapping them would still compile.
struct RenderCase {
    const char* code;
    const char* text;
    const char* expected;
};

// EXPECT lets the rows after a failing one run. Failures are reported at a line in this helper, so
// the streamed code and text identify the row.
void expectRendered(const std::vector<RenderCase>& cases, bool date1904 = false) {
    for (const auto& c : cases) {
        EXPECT_EQ(xlsx::renderNumberFormat(c.text, c.code, date1904), c.expected)
            << "code " << c.code << " text " << c.text;
        // The parsed form renders the same as the one-off call.
        EXPECT_EQ(xlsx::NumberFormat::parse(c.code).render(c.text, date1904), c.expected)
            << "code " << c.code << " text " << c.text;
    }
}

// Every built-in code, by id, the way a spreadsheet shows the cell.
TEST(RenderNumberFormat, BuiltinFormats) {
    struct IdCase {
        int id;
        const char* text;
        const char* expected;
    };
    // Halves round away from zero on the decimal digits: "2.675" gives 2.68 although the nearest
    // double lies just below it. A value that rounds to zero keeps its minus, as in "-0". A
    // fraction that vanishes leaves blanks of its own width, so 3 under "# ?/?" is "3" and four
    // spaces. In format 21, 0.99999999 days is 86399.999 seconds, which rounds to 86400 and wraps
    // to 00:00:00; in format 22 the same carry moves the date on a day.
    const std::vector<IdCase> cases = {
        {0, "1234.5", "1234.5"},
        {0, "abc", "abc"},
        {1, "1234.5", "1235"},
        {1, "-1234.5", "-1235"},
        {1, "2.5", "3"},
        {1, "0.4", "0"},
        {1, "-0.4", "-0"},
        {2, "1", "1.00"},
        {2, "2.675", "2.68"},
        {2, "1.005", "1.01"},
        {2, "-3.14159", "-3.14"},
        {2, "text", "text"},
        {3, "1234567", "1,234,567"},
        {3, "999.5", "1,000"},
        {3, "12", "12"},
        {3, "0", "0"},
        {3, "-1234", "-1,234"},
        {4, "1234567.891", "1,234,567.89"},
        {4, "0.005", "0.01"},
        {9, "0.125", "13%"},
        {9, "1", "100%"},
        {9, "-0.5", "-50%"},
        {10, "0.12345", "12.35%"},
        {11, "12345", "1.23E+04"},
        {11, "0.00012345", "1.23E-04"},
        {11, "0", "0.00E+00"},
        {11, "-12345", "-1.23E+04"},
        {11, "99999", "1.00E+05"},
        {11, "1E+100", "1.00E+100"},
        {11, "1.23456789012346E+18", "1.23E+18"},
        {12, "0.5", " 1/2"},
        {12, "1.5", "1 1/2"},
        {12, "0.1", " 1/9"},
        {12, "-1.25", "-1 1/4"},
        {12, "3", "3    "},
        {12, "2.99", "3    "},
        {12, "0", "0    "},
        {13, "3.14159265358979", "3 14/99"},
        {13, "0.5", "  1/2 "},
        {14, "45000", "03-15-23"},
        {14, "45000.75", "03-15-23"},
        {15, "45000", "15-Mar-23"},
        {16, "45000", "15-Mar"},
        {17, "45000", "Mar-23"},
        {18, "0.75", "6:00 PM"},
        {18, "0", "12:00 AM"},
        {18, "0.5", "12:00 PM"},
        {18, "45000.25", "6:00 AM"},
        {19, "0.999988425925926", "11:59:59 PM"},
        {20, "0.75", "18:00"},
        {20, "0.0416666666666667", "01:00"},
        {21, "0.5", "12:00:00"},
        {21, "0.99999999", "00:00:00"},
        {22, "45000.5", "3/15/23 12:00"},
        {22, "45000.99999999", "3/16/23 00:00"},
        {37, "1234", "1,234 "},
        {37, "-1234", "(1,234)"},
        {37, "0", "0 "},
        {38, "-1234", "(1,234)"},
        {39, "1234.5", "1,234.50 "},
        {39, "-1234.5", "(1,234.50)"},
        {40, "-0.5", "(0.50)"},
        {41, "1234", " 1,234 "},
        {41, "-1234", " (1,234)"},
        {41, "0", " - "},
        {41, "abc", " abc "},
        {42, "1234", " $1,234 "},
        {42, "-1234", " $(1,234)"},
        {42, "0", " $- "},
        {42, "abc", " abc "},
        {43, "1234.5", " 1,234.50 "},
        {43, "-1", " (1.00)"},
        {43, "0", " -   "},
        {44, "1234.5", " $1,234.50 "},
        {44, "0", " $-   "},
        {45, "0.00104166666666667", "01:30"},
        {46, "1.5", "36:00:00"},
        {46, "2.00001157407407", "48:00:01"},
        {47, "0.0010474537037037", "01:30.5"},
        {48, "12345", "12.3E+3"},
        {48, "1", "1.0E+0"},
        {48, "0.001", "1.0E-3"},
        {48, "0.0123", "12.3E-3"},
        {48, "1234567", "1.2E+6"},
        {48, "100000", "100.0E+3"},
        {49, "abc", "abc"},
        {49, "12.5", "12.5"},
    };
    for (const auto& c : cases) {
        auto code = xlsx::builtinNumberFormat(c.id);
        ASSERT_TRUE(code.has_value()) << c.id;
        EXPECT_EQ(xlsx::renderNumberFormat(c.text, *code, false), c.expected) << "id " << c.id << " text " << c.text;
    }
}

TEST(RenderNumberFormat, DigitPlaceholders) {
    // Surplus integer digits are kept, so "00" shows 12345 in full. A missing digit becomes a zero
    // for 0, a blank for ? and nothing for #, but the point stays, as in "5.". In "000-00-0000"
    // digits fill the placeholders from the right, across the dashes.
    expectRendered({
        {"0", "1234.5", "1235"},
        {"00000", "123", "00123"},
        {"00", "12345", "12345"},
        {"#####", "0", ""},
        {"#", "7", "7"},
        {"???", "5", "  5"},
        {"#.##", "5", "5."},
        {"#.##", "0.5", ".5"},
        {"0.0#", "1.5", "1.5"},
        {"0.0#", "1.25", "1.25"},
        {"0.0#", "1", "1.0"},
        {"?.??", "1.5", "1.5 "},
        {".00", "12.345", "12.35"},
        {".00", "0.5", ".50"},
        {"000-00-0000", "123456789", "123-45-6789"},
        {"0", "1.23456789012346E+18", "1234567890123460000"},
        {"0.000", "0.0005", "0.001"},
        {"0.00", "-0.001", "-0.00"},
    });
}

TEST(RenderNumberFormat, GroupingScalingAndPercent) {
    // A comma between placeholders groups thousands, while commas after the last one divide by a
    // thousand each: "0.0,," makes 1234567 into 1.234567 and shows 1.2. Scaling comes before
    // rounding, so 0.0005 under "0.0%" becomes 0.05 and then "0.1%".
    expectRendered({
        {"#,##0", "1E+20", "100,000,000,000,000,000,000"},
        {"#,###", "0", ""},
        {"0,000", "5", "0,005"},
        {"#,##0,", "1234567", "1,235"},
        {"0.0,,", "1234567", "1.2"},
        {"#,##0,\"K\"", "1234567", "1,235K"},
        {"0,", "999", "1"},
        {"0.0%", "0.0005", "0.1%"},
        {"0%", "0.125", "13%"},
        {"#,##0.00", "1234567.891", "1,234,567.89"},
        {",0", "5", ",5"},
    });
}

TEST(RenderNumberFormat, HugeValuesKeepFifteenDigits) {
    std::string expected = "1" + std::string(300, '0');
    // The double nearest to 1E+300 has nonzero digits further down, so the zeros have to come from
    // the decimal text.
    EXPECT_EQ(xlsx::renderNumberFormat("1E+300", "0", false), expected);
    EXPECT_EQ(xlsx::renderNumberFormat("1.23456789012346E+20", "0", false), "123456789012346000000");
    EXPECT_EQ(xlsx::renderNumberFormat("1E-300", "0.00", false), "0.00");
}

TEST(RenderNumberFormat, Scientific) {
    // Rounding can change the exponent: 9.999 becomes 10.00 and is shifted to 1.00E+01. E- shows a
    // sign for negative exponents alone, E+ for positive ones too. The case of the letter follows
    // the code.
    expectRendered({
        {"0.0e-0", "12345", "1.2e4"},
        {"0.0e-0", "0.00012", "1.2e-4"},
        {"0E+0", "0.5", "5E-1"},
        {"0.00E+00", "9.999", "1.00E+01"},
        {"##0.0E+0", "0", "0.0E+0"},
        {"00.0E+0", "12345", "01.2E+4"},
    });
}

TEST(RenderNumberFormat, Fractions) {
    // Without a whole-number placeholder the fraction is improper, so 1.5 is "3/2". A written
    // denominator is not reduced: 1.3 under "# ?/8" has 0.3 * 8 = 2.4, hence 2/8. Under "# ?/4",
    // 2.9 has 0.9 * 4 = 3.6, which rounds to 4/4 and carries to 3.
    expectRendered({
        {"?/?", "1.5", "3/2"},
        {"?/?", "0", "0/1"},
        {"?/?", "0.333333333333333", "1/3"},
        {"# ?/8", "1.3", "1 2/8"},
        {"?/100", "0.123", "12/100"},
        {"# ?/4", "2.9", "3    "},
        {"# ??\?/???", "3.14159265358979", "3  16/113"},
        {"0 ?/?", "0.5", "0 1/2"},
        {"# ?/?", "1234.5", "1234 1/2"},
        {"#,### ?/?", "1234.5", "1,234 1/2"},
    });
}

TEST(RenderNumberFormat, Literals) {
    // With a single section the minus goes before the first literal, giving "-$50", and appears
    // even when the code has no digits. An underscore gives one blank for the character after it,
    // counting a multi-byte € as one. A star swallows the next character and prints nothing.
    expectRendered({
        {"\"Total: \"0", "5", "Total: 5"},
        {"0\" units\"", "5", "5 units"},
        {"\\(0\\)", "5", "(5)"},
        {"(0)", "5", "(5)"},
        {"$0", "5", "$5"},
        {"\\$#,##0", "1000", "$1,000"},
        {"\\$#,##0", "-50", "-$50"},
        {"0_)", "5", "5 "},
        {"_(0", "5", " 5"},
        {"*-0", "5", "5"},
        {"0* ", "5", "5"},
        {"+0", "5", "+5"},
        {"0 !^&'~{}<>=:-/", "5", "5 !^&'~{}<>=:-/"},
        {"0\\€", "5", "5€"},
        {"_€0", "5", " 5"},
        {"\"unterminated", "5", "unterminated"},
        {"\"no digits\"", "5", "no digits"},
        {"\"no digits\"", "-5", "-no digits"},
    });
}

TEST(RenderNumberFormat, Sections) {
    // Sections serve positive, negative, zero and text, in that order. The negative section gets
    // the value without its sign, so "0;(0)" shows (5). A last section holding @ serves text even
    // when there are fewer than four, and without one text passes through unchanged.
    expectRendered({
        {"0.00;[Red]-0.00;\"zero\";\"text: \"@", "1.5", "1.50"},
        {"0.00;[Red]-0.00;\"zero\";\"text: \"@", "-1.5", "-1.50"},
        {"0.00;[Red]-0.00;\"zero\";\"text: \"@", "0", "zero"},
        {"0.00;[Red]-0.00;\"zero\";\"text: \"@", "abc", "text: abc"},
        {"0;(0)", "-5", "(5)"},
        {"0;(0)", "0", "0"},
        {"0;(0);\"-\"", "0", "-"},
        {"0;-0;;@", "0", ""},
        {"0;", "-5", ""},
        {"0", "-5", "-5"},
        {"0;0;0", "abc", "abc"},
        {"0;@", "5", "5"},
        {"0.00;@", "abc", "abc"},
        {"0.00;@", "5", "5.00"},
        {"\"[\"@\"]\"", "abc", "[abc]"},
        {"@\" text\"", "abc", "abc text"},
        {"@", "", ""},
        {"0;0;0;@", "", ""},
    });
}

TEST(RenderNumberFormat, ConditionsAndColours) {
    // Conditions are tried from left to right, and with "[>100]0" alone 5 still renders. In
    // "[Blue]0;[Red][<0]0" the second section drops the minus, but as the fallback of
    // "[>=100]0;0.0" it keeps it, because 5 and -5 both land there.
    expectRendered({
        {"[>100]\"big\";[<=0]\"low\";0", "150", "big"},
        {"[>100]\"big\";[<=0]\"low\";0", "-5", "low"},
        {"[>100]\"big\";[<=0]\"low\";0", "50", "50"},
        {"[>=100]0;0.0", "150", "150"},
        {"[>=100]0;0.0", "5", "5.0"},
        {"[>=100]0;0.0", "-5", "-5.0"},
        {"[Red][<0]0;[Blue][<5]0.0;0.00", "-2", "-2"},
        {"[Blue]0;[Red][<0]0", "-3", "3"},
        {"[=1]\"one\";0", "1", "one"},
        {"[<>1]\"other\";0", "2", "other"},
        {"[>abc]0", "5", "5"},
        {"[>100]0", "5", "5"},
        {"[Color10]0.0", "1", "1.0"},
        {"[Green]0;[Magenta]0", "-1", "1"},
    });
}

TEST(RenderNumberFormat, CurrencyAndLocaleBrackets) {
    expectRendered({
        {"[$€-407] #,##0.00", "1234.5", "€ 1,234.50"},
        {"#,##0.00 [$€-407]", "1234.5", "1,234.50 €"},
        {"[$-409]h:mm AM/PM", "0.75", "6:00 PM"},
        {"[$USD] 0", "5", "USD 5"},
        {"[DBNum1]0", "5", "5"},
        {"[$-F800]dddd, mmmm dd, yyyy", "45000", "Wednesday, March 15, 2023"},
    });
}

TEST(RenderNumberFormat, General) {
    // A General section drops the literals beside it, so "x"General shows 5, and it keeps the
    // minus even when it serves as the negative section.
    expectRendered({
        {"General", "1234.5", "1234.5"},
        {"GENERAL", "abc", "abc"},
        {"", "1234.5", "1234.5"},
        {"0.00;General", "-5", "-5"},
        {"0.00;General", "5", "5.00"},
        {"\"x\"General", "5", "5"},
        {"General;General;General;General", "abc", "abc"},
        {"General", "1.23456789012346E+18", "1.23456789012346E+18"},
    });
    EXPECT_TRUE(xlsx::NumberFormat::parse("General").isGeneral());
    EXPECT_TRUE(xlsx::NumberFormat::parse("").isGeneral());
    EXPECT_FALSE(xlsx::NumberFormat::parse("0.00").isGeneral());
}

TEST(RenderNumberFormat, Dates) {
    // The 1900 system has a 29 February 1900 that never existed, as serial 60. Weekdays before
    // serial 61 are therefore one day off the real calendar: serial 1 shows as Sunday, though that
    // day was a Monday. Negative serials and those past 2958465 have no date and fall back to
    // their text.
    expectRendered({
        {"mmmm\\ d\\ yyyy", "41287", "January 13 2013"},
        {"mmmm\\ d\\ yyyy", "41310", "February 5 2013"},
        {"yyyy-mm-dd", "1", "1900-01-01"},
        {"yyyy-mm-dd", "59", "1900-02-28"},
        {"yyyy-mm-dd", "60", "1900-02-29"},
        {"yyyy-mm-dd", "61", "1900-03-01"},
        {"yyyy-mm-dd", "0", "1900-01-00"},
        {"yyyy-mm-dd", "2958465", "9999-12-31"},
        {"yyyy-mm-dd", "2958466", "2958466"},
        {"yyyy-mm-dd", "-1", "-1"},
        {"yyyy-mm-dd", "abc", "abc"},
        {"dddd, mmmm d, yyyy", "45000", "Wednesday, March 15, 2023"},
        {"ddd dd/mm/yyyy", "1", "Sun 01/01/1900"},
        {"ddd dd/mm/yyyy", "0", "Sat 00/01/1900"},
        {"ddd dd/mm/yyyy", "61", "Thu 01/03/1900"},
        {"mmmmm", "45000", "M"},
        {"mmm", "45000", "Mar"},
        {"m", "45000", "3"},
        {"d", "45000", "15"},
        {"yy", "45000", "23"},
        {"y", "45000", "23"},
        {"yyy", "45000", "2023"},
        {"DD.MM.YYYY", "45000", "15.03.2023"},
        {"yyyy-mm-dd hh:mm:ss", "45000.99999999", "2023-03-16 00:00:00"},
    });
}

TEST(RenderNumberFormat, Dates1904) {
    // The two date systems lie 1462 days apart, so the last valid serial drops from 2958465 to
    // 2957003. Elapsed hours do not depend on the start date.
    expectRendered(
        {
            {"yyyy-mm-dd", "0", "1904-01-01"},
            {"yyyy-mm-dd dddd", "0", "1904-01-01 Friday"},
            {"yyyy-mm-dd", "45000", "2027-03-16"},
            {"mm-dd-yy", "1", "01-02-04"},
            {"[h]:mm", "1.5", "36:00"},
            {"yyyy-mm-dd", "2957003", "9999-12-31"},
            {"yyyy-mm-dd", "2957004", "2957004"},
        },
        true);
}

TEST(RenderNumberFormat, Times) {
    // Time is rounded to the second, or to the fraction shown, and larger units are then cut.
    // Under "hh:mm", 0.437496527777778 is 10:29:59.7 and rounds to 10:30, but 10:29:40 stays
    // 10:29. Bracketed units hold the whole duration: 0.0625 days is 90 minutes.
    expectRendered({
        {"h:mm:ss.000", "0.500001423611111", "12:00:00.123"},
        {"h:mm:ss.00", "0.500001423611111", "12:00:00.12"},
        {"[mm]:ss", "0.0625", "90:00"},
        {"[ss]", "0.001", "86"},
        {"[h]", "1.99", "47"},
        {"[hh]:mm", "0.05", "01:12"},
        {"h AM/PM", "0.5", "12 PM"},
        {"h:mm a/p", "0.25", "6:00 a"},
        {"h:mm A/P", "0.75", "6:00 P"},
        {"hh:mm am/pm", "0.75", "06:00 pm"},
        {"h:m", "0.503472222222222", "12:5"},
        {"m:ss", "0.00104166666666667", "1:30"},
        {"hh:mm", "0.437496527777778", "10:30"},
        {"hh:mm", "0.437268518518519", "10:29"},
        {"[h]:mm:ss", "-1", "-1"},
    });
}

// Codes that mean nothing must still give some text, quickly.
TEST(RenderNumberFormat, MalformedCodesNeverFail) {
    const std::vector<std::string> codes = {
        "[",       "]",          "\"",         "\\",      "_",           "*",         ";;;;;;;;;",  "[>]0",
        "[$",      "[h",         "0.0.0.0",    "0E+",     "E+0",         "?/",        "/?",         "0/0",
        "#/#/#",   "0%%%%%%%%%", "0,,,,,,,,,", "[<=-1e400]0", ".",        "@@@",       "yyyy;0;@;0", "0;[h];@",
        "0 0/0",   "# ?/0",      "\xff\xfe",   "ss.000000", "AM/PM",      "a/p",       "[=0]",       "0.0E+0E+0",
    };
    // The results are discarded because no particular text is expected; a crash or an escaping
    // exception is what fails here.
    for (const auto& code : codes)
        for (const char* text : {"0", "-1", "1.5", "1E+300", "-1E-300", "45000.5", "abc", ""})
            (void)xlsx::renderNumberFormat(text, code, false);
    std::string many(10000, '0');
    EXPECT_EQ(xlsx::renderNumberFormat("5", many, false), std::string(9999, '0') + "5");
    std::string percents = "0" + std::string(5000, '%');
    // Written out, 1 multiplied by 100 for 5000 percent signs would take 10001 digits plus the
    // signs, so staying under this limit needs bounded scaling.
    EXPECT_LT(xlsx::renderNumberFormat("1", percents, false).size(), 6000u);
    // Each '@' repeats the text, up to a bound.
    std::string ats(1000, '@');
    EXPECT_EQ(xlsx::renderNumberFormat("ab", ats, false).size(), 32u);
    std::string denominator = "?/" + std::string(50, '?');
    // A denominator of fifty digits would not fit in 64 bits. Comparing just the prefix leaves the
    // padding after 1/2 open.
    EXPECT_EQ(xlsx::renderNumberFormat("0.5", denominator, false).substr(0, 3), "1/2");
}

}  // namespace
