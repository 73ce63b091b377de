// Rows and cell texts of a worksheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/xlsx_builder.h"
#include "xlsx/workbook.h"

namespace {

using testsupport::WorkbookBuilder;
using Rows = std::vector<std::vector<std::string>>;

// ASSERT macros need a function that returns void, so failures are recorded with EXPECT and an
// empty table is returned. The streamed message is evaluated on failure alone, so error() is not
// called on a good result.
Rows readFirst(const WorkbookBuilder& builder, const xlsx::ReadOptions& options = {}) {
    std::string bytes = builder.build();
    auto wb = xlsx::Workbook::openMemory(bytes);
    EXPECT_TRUE(wb) << wb.error().message;
    if (!wb) return {};
    auto rows = wb->readRows(0, options);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(Rows{});
}

Rows readRows(const std::string& sheetData) { return readFirst(WorkbookBuilder().rows(sheetData)); }

// A cell without a t attribute holds a number. The arguments go into the XML unescaped, so callers
// must pass text that is already valid there.
std::string num(const std::string& ref, const std::string& v) { return "<c r=\"" + ref + "\"><v>" + v + "</v></c>"; }
std::string str(const std::string& ref, const std::string& t) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>";
}

TEST(SheetRows, RowNumbersAndCellPlacement) {
    struct Case {
        const char* what;
        std::string sheetData;
        Rows expected;
    };
    // Positions come from the r attributes; where one is missing, the row or cell takes the place
    // after the previous one. Skipped places become empty rows or strings. Empty cells at the end
    // are dropped, but a formula counts as content even without a value, so two such cells give
    // two empty strings. XFD is column 24 * 676 + 6 * 26 + 4 = 16384.
    const std::vector<Case> cases = {
        {"empty sheet", "", {}},
        {"no r attributes: rows and cells follow each other",
         "<row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row>",
         {{"1", "2"}, {"3"}}},
        {"empty rows before and between",
         "<row r=\"2\">" + num("B2", "1") + "</row><row r=\"5\">" + num("A5", "2") + "</row>",
         {{}, {"", "1"}, {}, {}, {"2"}}},
        {"gaps between cells become empty strings", "<row r=\"1\">" + num("A1", "1") + num("D1", "4") + "</row>",
         {{"1", "", "", "4"}}},
        {"cell without r follows the previous one", "<row r=\"1\">" + num("C1", "3") + "<c><v>4</v></c></row>",
         {{"", "", "3", "4"}}},
        {"row without r follows the previous one",
         "<row r=\"3\">" + num("A3", "1") + "</row><row><c><v>2</v></c></row>",
         {{}, {}, {"1"}, {"2"}}},
        {"trailing empty cells and rows dropped",
         "<row r=\"1\">" + num("A1", "1") + "<c r=\"B1\"/><c r=\"C1\" t=\"inlineStr\"><is><t></t></is></c></row>"
         "<row r=\"2\"><c r=\"A2\" s=\"0\"/></row><row r=\"3\"/>",
         {{"1"}}},
        {"a row without counting cells is empty", "<row r=\"1\"><c r=\"A1\"/></row>" "<row r=\"2\">" + num("B2", "5") + "</row>",
         {{}, {"", "5"}}},
        {"formulas without cached values count",
         "<row r=\"1\"><c r=\"A1\"><f>B1+1</f></c><c r=\"B1\"><f>A1</f><v></v></c></row>",
         {{"", ""}}},
        {"shared formula reference counts", "<row r=\"1\"><c r=\"C1\"><f t=\"shared\" si=\"0\"/></c></row>",
         {{"", "", ""}}},
        {"lower-case column letters", "<row r=\"1\">" + num("b1", "2") + "</row>", {{"", "2"}}},
        {"last column XFD", "<row r=\"1\">" + num("XFD1", "9") + "</row>", {[] {
             std::vector<std::string> r(16384);
             r.back() = "9";
             return r;
         }()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readRows(c.sheetData), c.expected) << c.what;
    }
}

// A bad reference ends the sheet without an error: the read succeeds and keeps the rows before it.
// The broken row is dropped whole, so where A2 follows B2 the readable B2 is lost too.
TEST(SheetRows, UnreadableReferencesEndTheSheet) {
    const std::string before = "<row r=\"1\">" + num("A1", "1") + "</row>";
    // The limits are tested one step past the end, with row 1048577 and column XFE. The
    // twenty-digit row number does not fit in 64 bits, so a parser that wrapped around could take
    // it for some other row.
    const std::vector<std::string> breakers = {
        "<row r=\"x\">" + num("A2", "2") + "</row>",
        "<row r=\"0\">" + num("A2", "2") + "</row>",
        "<row r=\"-2\">" + num("A2", "2") + "</row>",
        "<row r=\"1048577\">" + num("A2", "2") + "</row>",
        "<row r=\"99999999999999999999\">" + num("A2", "2") + "</row>",
        "<row r=\"1\">" + num("A2", "2") + "</row>",  // not after the previous row
        "<row r=\"2\">" + num("XFE2", "2") + "</row>",
        "<row r=\"2\">" + num("AAAA2", "2") + "</row>",
        "<row r=\"2\">" + num("2", "2") + "</row>",
        "<row r=\"2\">" + num("A", "2") + "</row>",
        "<row r=\"2\">" + num("A0", "2") + "</row>",
        "<row r=\"2\">" + num("A1048577", "2") + "</row>",
        "<row r=\"2\">" + num("$A$2", "2") + "</row>",
        "<row r=\"2\">" + num("B2", "2") + num("A2", "3") + "</row>",  // not after the previous cell
        "<row r=\"2\">" + num("XFD2", "2") + "<c><v>3</v></c></row>",  // one past XFD
    };
    for (const auto& b : breakers) {
        // Row 9 is well formed, so its absence shows that reading stopped and did not merely skip
        // the bad row.
        EXPECT_EQ(readRows(before + b + "<row r=\"9\">" + num("A9", "9") + "</row>"), (Rows{{"1"}})) << b;
    }
    // The last row may be row 1,048,576.
    auto last = readRows("<row r=\"1048576\">" + num("A1048576", "1") + "</row>");
    // A wrong size stops the test here, since back() on an empty vector is undefined.
    ASSERT_EQ(last.size(), 1048576u);
    EXPECT_EQ(last.back(), (std::vector<std::string>{"1"}));
}

TEST(SheetRows, CellTextByKind) {
    WorkbookBuilder book;
    // Rich text runs are joined and the phonetic rPh text is left out. An _xHHHH_ escape is
    // decoded once: _x005F_ is an underscore, so _x005F_x0041_ becomes the literal _x0041_ and not
    // "A". A surrogate pair becomes one character, while a lone surrogate or an escape without
    // four hex digits stays as written.
    book.sharedStrings(
        "<si><t>plain</t></si>"
        "<si><r><t>Rich </t></r><r><rPr><b/></rPr><t>text</t></r><rPh sb=\"0\" eb=\"1\"><t>FURIGANA</t></rPh></si>"
        "<si><t>tab_x0009_here _x005F_x0041_ _x00e9_ _xD83D__xDE00_ _xD800_ _x12_</t></si>"
        "<si><t xml:space=\"preserve\">  spaced  </t></si>");
    // The shared strings are numbered 0 to 3, so index 4 is one past the end; an index that finds
    // no string is shown as its own text. A formula string that reads as a number is normalised,
    // 0.250 to 0.25. Numbers keep 15 digits, so 12345678901234567 becomes 1.23456789012346E+16.
    // ISO dates become serials, with noon as .5, and a date cell that cannot be read keeps its
    // text.
    book.rows(
        "<row r=\"1\">"
        "<c r=\"A1\" t=\"s\"><v>0</v></c>"
        "<c r=\"B1\" t=\"s\"><v>1</v></c>"
        "<c r=\"C1\" t=\"s\"><v>2</v></c>"
        "<c r=\"D1\" t=\"s\"><v>3</v></c>"
        "<c r=\"E1\" t=\"s\"><v>99999999999999999999999</v></c>"
        "<c r=\"F1\" t=\"s\"><v>4</v></c>"
        "<c r=\"G1\" t=\"s\"><v>x</v></c>"
        "</row>"
        "<row r=\"2\">"
        "<c r=\"A2\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r><rPh><t>no</t></rPh></is></c>"
        "<c r=\"B2\" t=\"inlineStr\"><is><t>a_x000D__x000A_b</t></is></c>"
        "<c r=\"C2\" t=\"b\"><v>1</v></c>"
        "<c r=\"D2\" t=\"b\"><v>0</v></c>"
        "<c r=\"E2\" t=\"e\"><v>#DIV/0!</v></c>"
        "<c r=\"F2\" t=\"str\"><f>A1</f><v>formula text</v></c>"
        "<c r=\"G2\" t=\"str\"><f>1/4</f><v>0.250</v></c>"
        "<c r=\"H2\" t=\"b\"><f>TRUE()</f><v>1</v></c>"
        "</row>"
        "<row r=\"3\">"
        "<c r=\"A3\"><v>1.50</v></c>"
        "<c r=\"B3\" t=\"n\"><v>007</v></c>"
        "<c r=\"C3\"><v>1e3</v></c>"
        "<c r=\"D3\"><v>not a number</v></c>"
        "<c r=\"E3\"><v>12345678901234567</v></c>"
        "<c r=\"F3\"><v>0.1</v></c>"
        "<c r=\"G3\"><v>0.00001</v></c>"
        "<c r=\"H3\"><v>1e15</v></c>"
        "<c r=\"I3\"><v>123456789012345</v></c>"
        "</row>"
        "<row r=\"4\">"
        "<c r=\"A4\" t=\"d\"><v>2024-03-01T12:00:00</v></c>"
        "<c r=\"B4\" t=\"d\"><v>1900-01-01</v></c>"
        "<c r=\"C4\" t=\"d\"><v>06:00:00</v></c>"
        "<c r=\"D4\" t=\"d\"><v>yesterday</v></c>"
        "</row>");
    EXPECT_EQ(readFirst(book),
              (Rows{{"plain", "Rich text", "tab\there _x0041_ \xC3\xA9 \xF0\x9F\x98\x80 _xD800_ _x12_", "  spaced  ",
                     "99999999999999999999999", "4", "x"},
                    {"inline", "a\r\nb", "TRUE", "FALSE", "#DIV/0!", "formula text", "0.25", "TRUE"},
                    {"1.5", "7", "1000", "not a number", "1.23456789012346E+16", "0.1", "0.00001", "1E+15",
                     "123456789012345"},
                    {"45352.5", "1", "0.25", "yesterday"}}));
}

TEST(SheetRows, DateCellsFollowThe1904System) {
    // 1 March 2024 is serial 45352 in the 1900 system, and 45352 - 1462 = 43890.
    auto rows = readFirst(WorkbookBuilder().workbookPr("date1904=\"1\"").rows(
        "<row><c t=\"d\"><v>1904-01-02</v></c><c t=\"d\"><v>2024-03-01</v></c></row>"));
    EXPECT_EQ(rows, (Rows{{"1", "43890"}}));
}

TEST(SheetRows, NumberFormatsByCellStyle) {
    // Styles: 0 General, 1 built-in 2 ("0.00"), 2 custom 164, 3 custom code
    // that replaces built-in 2, 4 built-in 14 (date), 5 an id known nowhere,
    // 6 a custom General, 7 text format "@", 8 a custom code with a text section.
    const std::string numFmts =
        "<numFmt numFmtId=\"164\" formatCode=\"&quot;$&quot;#,##0\"/>"
        "<numFmt numFmtId=\"165\" formatCode=\"0.000\"/>"
        "<numFmt numFmtId=\"166\" formatCode=\"General\"/>"
        "<numFmt numFmtId=\"167\" formatCode=\"0;-0;0;&quot;[&quot;@&quot;]&quot;\"/>";
    WorkbookBuilder book;
    // The list gives format ids by position; a cell's s attribute is that position and not the id.
    book.styles(testsupport::stylesXml(numFmts, {0, 2, 164, 165, 14, 300, 166, 49, 167}));
    book.sharedStrings("<si><t>0123</t></si><si><t>label</t></si>");
    auto cell = [](const std::string& ref, int style, const std::string& value, const std::string& type = "") {
        return "<c r=\"" + ref + "\" s=\"" + std::to_string(style) + "\"" + (type.empty() ? "" : " t=\"" + type + "\"") +
               "><v>" + value + "</v></c>";
    };
    // H1 points past the end of the style list and falls back to General. Booleans and errors
    // ignore the number format. A shared string stays text, so "0123" under "0.00" is not turned
    // into a number, though the text section of style 8 does apply to "label". A formula without a
    // value gives an empty string and not "0.00".
    book.rows("<row r=\"1\">" + cell("A1", 0, "1234.5") + cell("B1", 1, "1234.5") + cell("C1", 2, "1234.5") +
              cell("D1", 3, "2") + cell("E1", 4, "45352") + cell("F1", 5, "1234.5") + cell("G1", 6, "1234.5") +
              cell("H1", 99, "1234.5") + cell("I1", 1, "1", "b") + cell("J1", 1, "#N/A", "e") + "</row>" +
              "<row r=\"2\">" + cell("A2", 1, "0", "s") + cell("B2", 8, "1", "s") + cell("C2", 8, "-3") +
              cell("D2", 7, "5") + cell("E2", 1, "abc") + cell("F2", 4, "2024-03-01T00:00:00", "d") +
              "<c r=\"G2\" s=\"1\"><f>A1</f></c></row>");
    EXPECT_EQ(readFirst(book), (Rows{{"1234.5", "1234.50", "$1,235", "2.000", "03-01-24", "1234.5", "1234.5", "1234.5",
                                      "TRUE", "#N/A"},
                                     {"0123", "[label]", "-3", "5", "abc", "03-01-24", ""}}));

    // The 1904 system moves the same serial four years on.
    WorkbookBuilder book1904;
    book1904.workbookPr("date1904=\"1\"").styles(testsupport::stylesXml("", {0, 14}));
    // 43890 + 1462 = 45352, so the expected date is the one E1 shows above.
    book1904.rows("<row><c s=\"1\"><v>43890</v></c></row>");
    EXPECT_EQ(readFirst(book1904), (Rows{{"03-01-24"}}));
}

TEST(SheetRows, WideRowsCanBeCutForCallersThatNeedFewColumns) {
    xlsx::ReadOptions options;
    options.maxColumns = 3;
    // XFD1 lies beyond the cut but still makes its row three cells wide, while the row that ends
    // at B2 keeps two. D3 is dropped.
    auto rows = readFirst(WorkbookBuilder().rows("<row>" + num("A1", "1") + num("XFD1", "2") + "</row><row>" +
                                                 num("B2", "3") + "</row><row>" + num("C3", "1") + num("D3", "2") +
                                                 "</row>"),
                          options);
    EXPECT_EQ(rows, (Rows{{"1", "", ""}, {"", "3"}, {"", "", "1"}}));
}

TEST(SheetRows, RowsStreamToAVisitorWithTheirIndexes) {
    auto wb = xlsx::Workbook::openMemory(
        WorkbookBuilder().rows("<row r=\"2\">" + str("A2", "a") + "</row><row r=\"4\">" + str("B4", "b") + "</row>").build());
    ASSERT_TRUE(wb);
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    // Indexes count from zero and include the empty rows, which arrive with no cells, so r="4" is
    // index 3. B4 brings two cells because the gap at A4 counts.
    ASSERT_TRUE(wb->forEachRow(0, [&](std::size_t i, std::span<const std::string> cells) {
        seen.emplace_back(i, cells.size());
    }));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 1}, {2, 0}, {3, 2}}));
}

}  // namespace
