// Workbooks saved by the spreadsheet program itself: each opens, and its
// first sheet reads as a user sees it on screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xlsx/workbook.h"

namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// CS_XLSX_FIXTURES is a macro that has to be defined for the build as the directory of the
// workbooks.
std::string fixture(const std::string& name) { return std::string(CS_XLSX_FIXTURES) + "/" + name; }

// Reads sheet 0 of a fixture as rows of displayed text. A failure is reported through EXPECT,
// since ASSERT cannot return from a function with a result, and the caller then gets no rows.
Rows firstSheet(const std::string& name) {
    auto wb = xlsx::Workbook::openFile(fixture(name));
    EXPECT_TRUE(wb) << name << ": " << wb.error().message;
    // Without this return the lines below would use a workbook that did not open.
    if (!wb) return {};
    EXPECT_FALSE(wb->sheets().empty()) << name;
    auto rows = wb->readRows(0);
    EXPECT_TRUE(rows) << name << ": " << rows.error().message;
    // Falling back to no rows lets the caller's comparison fail normally, so the remaining files
    // of the table are still checked.
    return rows.value_or(Rows{});
}

// Blank rows are part of a result, because a row's index has to match its place in the sheet. This
// spells out a gap between two filled rows.
Rows emptyRows(std::size_t n) { return Rows(n); }

// Joins blocks of rows in the order given, so that gaps from emptyRows() can stand between
// written-out rows.
Rows concat(std::initializer_list<Rows> parts) {
    Rows out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Fixtures, FirstSheetsReadAsShown) {
    struct Case {
        const char* file;
        Rows rows;
    };
    // Expected texts carry the cell's number format, so one fixture has plain 1000 and another
    // $1,000. Blank cells before a filled one are empty strings, but a row ends at its last filled
    // cell, which is why rows of one sheet differ in length. For table06.xlsx, 3 rows and a gap of
    // 11 put the next heading in row 15, and a gap of 7 puts the last in row 23. Error values and
    // booleans read as the words on screen.
    const std::vector<Case> cases = {
        {"tutorial01.xlsx", {{"Rent", "1000"}, {"Gas", "100"}, {"Food", "300"}, {"Gym", "50"}, {"Total", "1450"}}},
        {"tutorial03.xlsx",
         {{"Item", "Date", "Cost"},
          {"Rent", "January 13 2013", "$1,000"},
          {"Gas", "January 14 2013", "$100"},
          {"Food", "January 16 2013", "$300"},
          {"Gym", "January 20 2013", "$50"},
          {"Total", "", "$1,450"}}},
        {"chart_stock01.xlsx",
         {{"01-01-07", "27.2", "23.49", "25.45"},
          {"01-02-07", "25.03", "19.55", "23.05"},
          {"01-03-07", "19.05", "15.12", "17.32"},
          {"01-04-07", "20.34", "17.84", "20.45"},
          {"01-05-07", "18.5", "16.34", "17.34"}}},
        {"table13.xlsx",
         {{},
          {"", "", "Column1", "Column2", "Column3", "Column4"},
          {"", "", "Foo", "1234.00", "2000.00", "4321.00"},
          {"", "", "Bar", "1256.00", "4000.00", "4320.00"},
          {"", "", "Baz", "2234.00", "3000.00", "4332.00"},
          {"", "", "Bop", "1324.00", "1000.00", "4333.00"}}},
        {"table10.xlsx",
         {{"Column1", "Column2", "Column3", "Column4", "Column5", "Column6", "Column7", "Column8", "Column9",
           "Column10", "Total"},
          {},
          {"", "Column1", "Column2", "Column3", "Column4", "Column5", "Column6", "Column7", "Column8", "Column9",
           "Column10"},
          {"", "0", "0", "0", "", "", "0", "0", "0", "0", "0.00"},
          {"", "0", "0", "0", "", "", "0", "0", "0", "0", "0.00"},
          {"", "Total", "", "0", "0", "0", "0", "0", "0", "0", "0.00"}}},
        {"table06.xlsx",
         concat({{{"http://perl.com/", "", "http://perl.com/"}, {}, {"", "", "Column1", "Column2", "Column3", "Column4"}},
                 emptyRows(11),
                 {{"", "", "", "", "", "Column1", "Column2", "Column3"}},
                 emptyRows(7),
                 {{"", "", "Column1", "Column2"}}})},
        {"table18.xlsx",
         concat({emptyRows(2), {{"", "", "Column1", "Column2", "Column3", "Column\n4"}}, emptyRows(12), {{"hello"}}})},
        {"hyperlink04.xlsx",
         concat({{{"Sheet2!A1"}, {}, {"Sheet2!A1:A5"}, {}, {"Some text"}},
                 emptyRows(6),
                 {{"", "", "", "", "Sheet1!J1"}},
                 emptyRows(4),
                 {{"", "", "", "", "", "", "Some text"}, {"Sheet2!A1"}, {}, {"More text"}}})},
        {"rich_string07.xlsx",
         {{"Foo"},
          {"Bar"},
          {"abcdefg"},
          {"", "abcdefg"},
          {"", "", "abcdefg"},
          {"", "", "", "abcdefg"},
          {"", "", "", "", "abcdefg"},
          {"", "", "", "", "", "abcdefg"}}},
        {"array_formula01.xlsx", {{"0", "0", "0"}, {"0", "0", "0"}, {"0", "0", "0"}}},
        {"outline03.xlsx",
         {{"Month", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Total"},
          {"North", "50", "20", "15", "25", "65", "80", "255"},
          {"South", "10", "20", "30", "50", "50", "50", "210"},
          {"East", "45", "75", "50", "15", "75", "100", "360"},
          {"West", "15", "15", "55", "35", "20", "50", "190"},
          {"", "", "", "", "", "", "", "1015"}}},
        {"merge_range03.xlsx", {{}, {"", "Foo", "", "Foo", "", "Foo"}}},
        {"chartsheet01.xlsx", {{"1", "2", "3"}, {"2", "4", "6"}, {"3", "6", "9"}, {"4", "8", "12"}, {"5", "10", "15"}}},
        {"quote_name02.xlsx", {{"1", "2", "3"}, {"2", "4", "6"}, {"3", "6", "9"}, {"4", "8", "12"}, {"5", "10", "15"}}},
        {"ignore_error04.xlsx", {{"123"}, {}, {"", "", "123"}, {}, {"", "", "", "", "123"}}},
        {"formula_results01.xlsx",
         {{"2"}, {"Foo"}, {"TRUE"}, {"FALSE"}, {"#DIV/0!"}, {"#N/A"}, {"#NAME?"}, {"#NULL!"}, {"#NUM!"},
          {"#REF!"}, {"#VALUE!"}, {"#DIV/0!"}}},
        {"comment16.xlsx", concat({{{"Foo"}}, emptyRows(5), {{"", "", "Bar"}}, emptyRows(6),
                                   {{"", "", "", "", "", "", "Baz"}}})},
    };
    // The file name is streamed because all the fixtures share this one line, and EXPECT lets the
    // others run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(firstSheet(c.file), c.rows) << c.file;
}

TEST(Fixtures, LongerSheets) {
    auto outline = firstSheet("outline01.xlsx");
    // The size is asserted first because index 11 below would be out of range in a shorter result.
    ASSERT_EQ(outline.size(), 12u);
    EXPECT_EQ(outline[0], (Row{"Region", "Sales"}));
    EXPECT_EQ(outline[5], (Row{"North Total", "4300"}));
    EXPECT_EQ(outline[11], (Row{"Grand Total", "6400"}));

    // Rows hidden by the filter are read like the others.
    auto filtered = firstSheet("autofilter02.xlsx");
    // One heading row and 50 data rows. A reader that left out the filtered rows would return
    // fewer.
    ASSERT_EQ(filtered.size(), 51u);
    EXPECT_EQ(filtered[0], (Row{"Region", "Item", "Volume", "Month"}));
    EXPECT_EQ(filtered[1], (Row{"East", "Apple", "9000", "July"}));
    EXPECT_EQ(filtered[50], (Row{"East", "Grape", "6000", "February"}));
}

TEST(Fixtures, SheetListsInWorkbookOrder) {
    auto quoted = xlsx::Workbook::openFile(fixture("quote_name02.xlsx"));
    ASSERT_TRUE(quoted);
    std::vector<std::string> names;
    for (const auto& s : quoted->sheets()) names.push_back(s.name);
    // The names come back with their quotes, brackets and separators as plain characters, neither
    // doubled nor wrapped in quotes as they would be inside a formula.
    EXPECT_EQ(names, (std::vector<std::string>{"Sheet'1", "S'heet'2", "Sheet(3", "Sheet)4", "Sheet+5", "Sheet,6",
                                               "Sheet-7", "Sheet;8"}));
    auto charts = xlsx::Workbook::openFile(fixture("chartsheet01.xlsx"));
    ASSERT_TRUE(charts);
    // Exactly two sheets are required before the second one is looked at.
    ASSERT_EQ(charts->sheets().size(), 2u);
    EXPECT_EQ(charts->sheets()[1].name, "Chart1");
    // A chart sheet is listed like any other but has no cells, so reading it succeeds with no
    // rows. Were it an error, value() would throw and fail the test.
    EXPECT_EQ(charts->readRows(1).value(), Rows{});
}

}  // namespace
