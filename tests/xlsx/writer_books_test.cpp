// Ordinary workbooks as another program writes them (libxlsxwriter).
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "xlsx/workbook.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A customer list with a header, mixed kinds of cells and a hidden sheet in
// front; constantMemory makes the writer use inline strings.
std::string writeCustomerBook(const std::string& path, bool constantMemory) {
    lxw_workbook_options options = {};
    // In constant-memory mode the library flushes a row once a later one is begun, so the cells
    // below must be written row by row from the top. Keep that order when adding cells.
    options.constant_memory = constantMemory ? 1 : 0;
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* hidden = workbook_add_worksheet(wb, "Customers");
    lxw_worksheet* other = workbook_add_worksheet(wb, "Other");
    worksheet_write_string(other, 0, 0, "not read", nullptr);
    // The first sheet is active by default and an active sheet cannot be hidden, so another one is
    // activated first.
    worksheet_activate(other);
    worksheet_hide(hidden);

    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy-mm-dd");
    lxw_format* money = workbook_add_format(wb);
    format_set_num_format_index(money, 4);  // #,##0.00
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);

    const char* header[] = {"Customer", "Product", "Version", "Description", "Solution",
                            "Type",     "Module",  "Status",  "Reporter"};
    // The library counts rows and columns from 0, so row 0 is row 1 of the sheet and columns 0 to
    // 8 are A to I.
    for (int c = 0; c < 9; ++c) worksheet_write_string(hidden, 0, static_cast<lxw_col_t>(c), header[c], bold);
    worksheet_write_string(hidden, 1, 0, "Acme & Co <intl>", nullptr);
    worksheet_write_string(hidden, 1, 1, "Rockets", nullptr);
    worksheet_write_number(hidden, 1, 2, 2.5, nullptr);
    worksheet_write_string(hidden, 1, 3, "line one\nline two", nullptr);
    // The file holds the bare number 1234.5; the expected "1,234.50" comes from applying the
    // cell's format.
    worksheet_write_number(hidden, 1, 4, 1234.5, money);
    lxw_datetime when = {2024, 3, 1, 0, 0, 0};
    // A date is stored as a serial day number, 45352 for this one, and only the cell's format
    // makes it read as 2024-03-01.
    worksheet_write_datetime(hidden, 1, 5, &when, date);
    worksheet_write_boolean(hidden, 1, 6, 1, nullptr);
    // The writer does not calculate, so the result is passed along with the formula: C2 is 2.5,
    // doubled 5.
    worksheet_write_formula_num(hidden, 1, 7, "=C2*2", nullptr, 5);
    worksheet_write_string(hidden, 1, 8, "\xC3\x89lodie \xE2\x82\xAC", nullptr);
    // Row 3 left empty; row 4 has two cells with a gap.
    worksheet_write_string(hidden, 3, 1, "only B", nullptr);
    worksheet_write_number(hidden, 3, 3, 0.1, nullptr);
    worksheet_write_blank(hidden, 3, 5, bold);  // a styled blank does not count
    // Closing writes the file and frees the workbook with its sheets and formats, so it must come
    // before the file is read and the pointers must not be used afterwards.
    EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
    return testsupport::readFile(path);
}

TEST(WriterBooks, CustomerListReadsAsWritten) {
    // Shared and inline strings must give the same rows, so both modes are held to one
    // expectation.
    for (bool constantMemory : {false, true}) {
        testsupport::TempDir dir;
        std::string bytes = writeCustomerBook(dir / "book.xlsx", constantMemory);
        auto wb = xlsx::Workbook::openMemory(bytes);
        ASSERT_TRUE(wb) << wb.error().message;
        ASSERT_EQ(wb->sheets().size(), 2u);
        EXPECT_EQ(wb->sheets()[0].state, "hidden");
        auto rows = wb->readRows(0);
        ASSERT_TRUE(rows) << rows.error().message;
        // The unused third row stays as an empty row to keep later rows at their index. In the
        // fourth, the gaps at A and C become empty texts, while the styled blank in F does not
        // lengthen the row beyond D.
        EXPECT_EQ(*rows, (Rows{{"Customer", "Product", "Version", "Description", "Solution", "Type", "Module",
                                "Status", "Reporter"},
                               {"Acme & Co <intl>", "Rockets", "2.5", "line one\nline two", "1,234.50", "2024-03-01",
                                "TRUE", "5", "\xC3\x89lodie \xE2\x82\xAC"},
                               {},
                               {"", "only B", "", "0.1"}}))
            << "constant memory " << constantMemory;
    }
}

TEST(WriterBooks, WorkbookWithoutCellsHasNoRows) {
    testsupport::TempDir dir;
    lxw_workbook* wb = workbook_new((dir / "empty.xlsx").c_str());
    // A null name lets the library choose its default sheet name.
    workbook_add_worksheet(wb, nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    auto book = xlsx::Workbook::openFile(dir / "empty.xlsx");
    ASSERT_TRUE(book) << book.error().message;
    // A sheet without cells gives no rows at all, not one empty row.
    EXPECT_EQ(book->readRows(0).value(), Rows{});
}

}  // namespace
