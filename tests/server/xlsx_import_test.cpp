// Bulk import of workbook uploads through the API.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdlib.h>

#include "service_fixture.h"
#include "support/name_watch.h"
#include "support/xlsx_builder.h"

namespace servicetest {
namespace {

// Workbooks come from fixture files or are assembled in memory, wrapped as a multipart upload and
// posted to the import route. Tests check the exact reply and then decode the data file to see
// which records were stored. Within one test the uploads share that file, so counts, duplicates
// and record indexes depend on the order of the uploads. Refused uploads are checked while no data
// file exists yet, which makes its absence proof that nothing was stored.
const std::string kBoundary = "wbBoundary7";

std::string multipartFile(const std::string& filename, const std::string& content) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

std::string fixture(const std::string& name) {
    return testsupport::readFile(std::string(CS_SOURCE_DIR) + "/tests/fixtures/xlsx/" + name);
}

// Duplicates come first, in the order of the reply's keys: counts(1, 3) means one row skipped and
// three stored.
std::string counts(int duplicates, int imported) {
    return "{\"duplicateCount\":" + std::to_string(duplicates) + ",\"importedCount\":" + std::to_string(imported) +
           ",\"message\":\"Customers imported successfully\"}\n";
}

// Cells carry no reference, so their order sets their column, and an empty string becomes "<c/>"
// to hold its place. Text is inserted unescaped and must contain no XML markup.
std::string inlineRow(int r, const std::vector<std::string>& cells) {
    std::string xml = "<row r=\"" + std::to_string(r) + "\">";
    for (const auto& c : cells) {
        xml += c.empty() ? "<c/>" : "<c t=\"inlineStr\"><is><t>" + c + "</t></is></c>";
    }
    return xml + "</row>";
}

class WorkbookImportTest : public ServiceTest {
protected:
    testsupport::Response upload(const std::string& content, const std::string& filename = "customers.xlsx") {
        return send("POST", "/api/customers/import", multipartFile(filename, content),
                    {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
    }
    // A missing data file reads as no records, so this can be called before any import has
    // succeeded.
    std::vector<models::Customer> stored() {
        if (!dataFileExists()) return {};
        return models::decodeCustomerFile(dataFile()).value();
    }
};

TEST_F(WorkbookImportTest, RealWorkbooksImport) {
    // No header row in this one: its first item is dropped as the header.
    EXPECT_EQ(upload(fixture("tutorial01.xlsx")).body, counts(0, 4));
    auto records = stored();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].CustomerName, "Gas");
    EXPECT_EQ(records[0].IntendedProduct, "100");
    EXPECT_EQ(records[3].CustomerName, "Total");
    EXPECT_EQ(records[3].IntendedProduct, "1450");
    EXPECT_FALSE(records[0].ID.empty());

    // An upper-case extension selects the workbook reader too; cell texts
    // are the formatted ones.
    EXPECT_EQ(upload(fixture("tutorial03.xlsx"), "EXPENSES.XLSX").body, counts(0, 5));
    records = stored();
    ASSERT_EQ(records.size(), 9u);
    // Imports append: the first workbook filled indexes 0 to 3, so the second one's five records
    // occupy 4 to 8.
    EXPECT_EQ(records[4].CustomerName, "Rent");
    EXPECT_EQ(records[4].IntendedProduct, "January 13 2013");
    EXPECT_EQ(records[4].Version, "$1,000");
    EXPECT_EQ(records[8].CustomerName, "Total");
    EXPECT_EQ(records[8].IntendedProduct, "");
    EXPECT_EQ(records[8].Version, "$1,450");

    // Identical rows of a table count as duplicates; the same file again
    // is all duplicates.
    EXPECT_EQ(upload(fixture("table10.xlsx")).body, counts(1, 3));
    // The first upload stored three of four rows and counted one as a repeat; now all four match
    // stored records.
    EXPECT_EQ(upload(fixture("table10.xlsx")).body, counts(4, 0));
}

TEST_F(WorkbookImportTest, ChartFirstSheetImportsNothingAndHiddenFirstSheetImports) {
    std::string rows = inlineRow(1, {"h", "h"}) + inlineRow(2, {"a", "b"});
    // The first sheet in workbook order decides. A chart sheet has no rows, and the importer does
    // not move on to "Data" behind it.
    EXPECT_EQ(upload(testsupport::WorkbookBuilder()
                         .chartSheet("Chart1")
                         .sheet("Data", testsupport::worksheetXml(rows))
                         .build())
                  .body,
              counts(0, 0));
    EXPECT_EQ(upload(testsupport::WorkbookBuilder().sheet("Data", testsupport::worksheetXml(rows), "hidden").build())
                  .body,
              counts(0, 1));
    EXPECT_EQ(upload(fixture("chartsheet01.xlsx")).body, counts(0, 4));
}

TEST_F(WorkbookImportTest, RowsMapToRecordsAsInCsv) {
    // Six rows follow the dropped one, yet five are stored: row 3 has a single cell and is passed
    // over. Row 4 has an empty name but two cells, so it becomes the second record.
    std::string sheet = inlineRow(1, {}) + inlineRow(2, {"Name", "Product"}) + inlineRow(3, {"only A"}) +
                        inlineRow(4, {"", "only B"}) + inlineRow(5, {"a", "b", "c", "d", "e"}) +
                        "<row r=\"6\"><c r=\"A6\"><f>X1</f></c><c r=\"B6\"><f>Y1</f></c></row>" +
                        inlineRow(7, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"});
    EXPECT_EQ(upload(testsupport::WorkbookBuilder().rows(sheet).build()).body, counts(0, 5));
    auto records = stored();
    ASSERT_EQ(records.size(), 5u);
    // Row 1 is the dropped header even though it is empty.
    EXPECT_EQ(records[0].CustomerName, "Name");
    EXPECT_EQ(records[1].CustomerName, "");
    EXPECT_EQ(records[1].IntendedProduct, "only B");
    EXPECT_EQ(records[2].Solution, "e");
    EXPECT_EQ(records[2].Type, "");
    // Row 6 holds formulas without saved results. Both cells read as empty text, but the row still
    // has two cells and is stored.
    EXPECT_EQ(records[3].CustomerName, "");
    EXPECT_EQ(records[3].IntendedProduct, "");
    // The ninth cell is Reporter; the tenth and eleventh do not make the row fail.
    EXPECT_EQ(records[4].Reporter, "9");
}

TEST_F(WorkbookImportTest, FailuresAnswerTheirMessagesAndStoreNothing) {
    const std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    const std::string rows = inlineRow(1, {"h", "h"}) + inlineRow(2, {"a", "b"});
    expectPlainError(upload("not a zip"), 400, "Unable to open Excel file");
    expectPlainError(upload(ole + std::string(1000, '\0'), "protected.xlsx"), 400, "Unable to open Excel file");
    expectPlainError(upload(testsupport::WorkbookBuilder().rows(rows).styles("<broken").build()), 400,
                     "Unable to open Excel file");
    expectPlainError(upload(testsupport::WorkbookBuilder().build()), 400, "No sheets found in Excel file");
    // The slash in the sheet name is reported as a reading failure, not an opening one, although
    // the archive itself is well formed.
    expectPlainError(upload(testsupport::WorkbookBuilder().sheet("a/b", testsupport::worksheetXml(rows)).build()), 400,
                     "Unable to read Excel file");
    expectPlainError(upload(testsupport::WorkbookBuilder().rows(rows).without("xl/worksheets/sheet1.xml").build()),
                     400, "Unable to read Excel file");
    // A sheet whose bytes fail their checksum: the archive cannot be opened.
    {
        auto parts = testsupport::WorkbookBuilder().rows(rows).parts();
        // Storing the sheet uncompressed leaves its XML searchable in the archive bytes; every
        // other part gets false.
        for (auto& p : parts) p.stored = p.name == "xl/worksheets/sheet1.xml";
        std::string book = testsupport::zipParts(parts);
        const std::size_t at = book.find("<sheetData>");
        ASSERT_NE(at, std::string::npos);
        // Changing one letter after the archive was built keeps all sizes and offsets right, so
        // only the checksum disagrees.
        book[at + 1] = 'S';
        expectPlainError(upload(book), 400, "Unable to open Excel file");
    }
    // A sheet that breaks off after good rows stores none of them.
    expectPlainError(upload(testsupport::WorkbookBuilder().rows(rows + inlineRow(3, {"c", "d"}) + "<row>").build()),
                     400, "Unable to read Excel file");
    EXPECT_FALSE(dataFileExists());
}

TEST_F(WorkbookImportTest, OverlongCellsAndRepeatedTextAreRefusedAndStoreNothing) {
    constexpr std::size_t kLongest = 32767;  // UTF-16 code units in a cell
    const std::string header = inlineRow(1, {"h", "h"});
    // One shared string of the longest allowed text, named by all nine
    // columns of 2,000 rows: 590 MB of record text from a workbook of a
    // few kilobytes.
    std::string repeated = header;
    for (int r = 2; r <= 2001; ++r) {
        repeated += "<row r=\"" + std::to_string(r) + "\">";
        for (int k = 0; k < 9; ++k) repeated += "<c t=\"s\"><v>0</v></c>";
        repeated += "</row>";
    }
    struct Case {
        const char* what;
        std::string book;
    };
    // The first two books break the limit with one cell, by a single character and by far. In the
    // third each cell is within the limit, so the refusal has to come from the repeated total.
    const std::vector<Case> cases = {
        {"an inline cell past the limit",
         testsupport::WorkbookBuilder().rows(header + inlineRow(2, {"a", std::string(kLongest + 1, 'x')})).build()},
        {"a shared string past the limit",
         testsupport::WorkbookBuilder()
             .sharedStrings("<si><t>" + std::string(16 << 20, 'x') + "</t></si>")
             .rows(header + "<row r=\"2\"><c t=\"inlineStr\"><is><t>a</t></is></c><c t=\"s\"><v>0</v></c></row>")
             .build()},
        {"one long shared string repeated",
         testsupport::WorkbookBuilder()
             .sharedStrings("<si><t>" + std::string(kLongest, 'x') + "</t></si>")
             .rows(repeated)
             .build()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectPlainError(upload(c.book), 400, "Unable to read Excel file");
        EXPECT_FALSE(dataFileExists());
    }
    // The longest cell a spreadsheet can hold imports whole.
    EXPECT_EQ(upload(testsupport::WorkbookBuilder().rows(header + inlineRow(2, {"a", std::string(kLongest, 'x')})).build())
                  .body,
              counts(0, 1));
    // This success comes last because it creates the data file whose absence the loop checks.
    auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].IntendedProduct, std::string(kLongest, 'x'));
}

TEST_F(WorkbookImportTest, SpooledWorkbookOpensInPlaceFromTheReceivedBody) {
    // An embedded object stored uncompressed makes the upload larger: past
    // 64 KiB the body is received into a file and the workbook is read from
    // its range there, under 10 MiB and over it alike, and no file with a
    // name is made at any moment.
    for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, std::size_t{11} << 20}) {
        SCOPED_TRACE(size);
        std::string filler(size, '\0');
        unsigned state = 12345;
        // A fixed seed makes the filler repeatable across runs; with 32-bit wraparound its first
        // byte is 0xD3.
        for (auto& ch : filler) ch = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
        // The size doubles as the product text ("0", "1048576", "11534336"), so each round's
        // record is new and none counts as a duplicate of an earlier one.
        std::string book = testsupport::WorkbookBuilder()
                               .rows(inlineRow(1, {"h", "h"}) + inlineRow(2, {"a", std::to_string(size)}))
                               .part("xl/embeddings/blob.bin", filler, true)
                               .build();
        std::string spool = dir / "spool";
        // From the second round on the directory already exists, which create_directory accepts
        // without an error.
        std::filesystem::create_directory(spool);
        testsupport::NameWatch names(spool);
        ASSERT_TRUE(names.ok());
        ::setenv("TMPDIR", spool.c_str(), 1);
        // The server runs in this process and therefore shares its environment, so TMPDIR points
        // at the watched directory just for this upload.
        auto r = upload(book);
        ::unsetenv("TMPDIR");
        EXPECT_EQ(r.body, counts(0, 1));
        // The watch also notices a file created and removed during the upload, which the emptiness
        // check afterwards would miss.
        EXPECT_FALSE(names.sawName());
        EXPECT_TRUE(std::filesystem::is_empty(spool));
    }
}

}  // namespace
}  // namespace servicetest
