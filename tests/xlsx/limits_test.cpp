// What a workbook may cost to read: cell length, the rows' text budget, the
// shared-string table's bounds and namespace declarations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/xlsx_builder.h"
#include "xlsx/cell_text.h"
#include "xlsx/workbook.h"
#include "xlsx/xml.h"

namespace {

using testsupport::WorkbookBuilder;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::size_t kLimit = xlsx::kMaxCellCharacters;  // 32,767 UTF-16 code units
const std::string kEuro = "\xE2\x82\xAC";                 // one code unit, three bytes
const std::string kGrin = "\xF0\x9F\x98\x80";             // two code units, four bytes

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    // The largest texts built here run to megabytes, so the space is set aside once.
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The text is placed in the XML as it is. That lets a test store an escape such as _x0041_
// unchanged, but a text with < or & would have to be escaped by the caller.
std::string inlineCell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// The index counts the table's entries from 0, so index 1 names the second <si>.
std::string sharedCell(const std::string& ref, int index) {
    return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}

// The rows of the first sheet, or empty when the workbook does not open or
// its sheet cannot be read.
std::optional<Rows> read(const std::string& bytes, const xlsx::ReadOptions& options = {}) {
    auto wb = xlsx::Workbook::openMemory(bytes);
    if (!wb) return std::nullopt;
    auto rows = wb->readRows(0, options);
    if (!rows) return std::nullopt;
    return *rows;
}

TEST(CellLength, TextPastTheSpreadsheetLimitMakesTheSheetUnreadable) {
    // Characters count as UTF-16 code units, as the spreadsheet program
    // counts them: a character outside the BMP counts two.
    struct Case {
        const char* what;
        std::string text;  // as stored
        std::size_t units;
        std::string shown;  // the cell's text when it fits
    };
    // The limit is odd, so 16,383 surrogate pairs make 32,766 units and the added letter fills it
    // exactly, while 16,384 pairs are one unit too many. At the limit the euro text takes 98,301
    // bytes and the escaped one 229,369, so neither byte length nor stored length can stand in for
    // the count of units.
    const std::vector<Case> cases = {
        {"ASCII", std::string(kLimit, 'a'), kLimit, std::string(kLimit, 'a')},
        {"ASCII", std::string(kLimit + 1, 'a'), kLimit + 1, ""},
        {"three-byte characters", repeat(kEuro, kLimit), kLimit, repeat(kEuro, kLimit)},
        {"three-byte characters", repeat(kEuro, kLimit + 1), kLimit + 1, ""},
        {"surrogate pairs", repeat(kGrin, kLimit / 2) + "a", kLimit, repeat(kGrin, kLimit / 2) + "a"},
        {"surrogate pairs", repeat(kGrin, kLimit / 2 + 1), kLimit + 1, ""},
        {"escapes, the longest spelling", repeat("_x0041_", kLimit), kLimit, std::string(kLimit, 'A')},
        {"escapes, the longest spelling", repeat("_x0041_", kLimit + 1), kLimit + 1, ""},
    };
    for (const auto& c : cases) {
        const bool fits = c.units <= kLimit;
        // The short cell in A1 gives the narrow read below a column to keep, with the long text
        // just outside it in B1.
        const std::string header = inlineCell("A1", "h");
        // The same text inline, as a shared string, as a formula's cached
        // result, and right of the columns a caller keeps.
        const std::vector<std::pair<const char*, std::string>> books = {
            {"inline", WorkbookBuilder().rows("<row>" + header + inlineCell("B1", c.text) + "</row>").build()},
            {"shared", WorkbookBuilder()
                           .sharedStrings("<si><t>" + c.text + "</t></si>")
                           .rows("<row>" + header + sharedCell("B1", 0) + "</row>")
                           .build()},
            {"formula", WorkbookBuilder()
                            .rows("<row>" + header + "<c r=\"B1\" t=\"str\"><f>X1</f><v>" + c.text + "</v></c></row>")
                            .build()},
        };
        for (const auto& [kind, bytes] : books) {
            auto rows = read(bytes);
            EXPECT_EQ(rows.has_value(), fits) << c.what << ", " << c.units << " units, " << kind;
            // Both conditions are needed: rows guards the dereference, and fits skips the
            // comparison for texts whose shown field is left empty.
            if (rows && fits) {
                ASSERT_EQ(rows->size(), 1u);
                EXPECT_EQ(rows->at(0).at(1), c.shown) << c.what << ", " << kind;
            }
            // A cell the caller does not keep must fit all the same.
            xlsx::ReadOptions narrow;
            // Only column A is kept, so B1 is not returned. The outcome must not depend on that,
            // or the same workbook would be readable for one caller and broken for another.
            narrow.maxColumns = 1;
            EXPECT_EQ(read(bytes, narrow).has_value(), fits) << c.what << ", " << c.units << " units, " << kind
                                                              << ", not kept";
        }
    }
}

TEST(CellLength, AnOverlongSharedStringNoCellUsesIsHarmless) {
    // The first entry has 1,048,576 characters, far past the cell limit. That limit applies when a
    // cell shows the text, and the one cell here names the second entry.
    auto rows = read(WorkbookBuilder()
                         .sharedStrings("<si><t>" + std::string(1 << 20, 'x') + "</t></si><si><t>used</t></si>")
                         .rows("<row>" + sharedCell("A1", 1) + "</row>")
                         .build());
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (Rows{{"used"}}));
}

TEST(TextBudget, RowsHoldTextWithinTheBudget) {
    const std::string longText(kLimit, 'L');
    // Nine columns that all name the one long shared string.
    auto repeatedRows = [](int rows) {
        std::string xml;
        for (int r = 1; r <= rows; ++r) {
            xml += "<row r=\"" + std::to_string(r) + "\">";
            // Each cell costs a few dozen bytes of XML but yields 32,767 bytes of text, so the
            // rows returned can far outgrow the workbook.
            for (char col = 'A'; col <= 'I'; ++col) xml += sharedCell(std::string(1, col) + std::to_string(r), 0);
            xml += "</row>";
        }
        return xml;
    };
    auto repeated = [&](int rows) {
        return WorkbookBuilder().sharedStrings("<si><t>" + longText + "</t></si>").rows(repeatedRows(rows)).build();
    };
    // Plain text of 100 rows of ten 100-byte cells: 100,000 text bytes and
    // 32,000 bytes of strings.
    std::string plain;
    // The cells carry no references and take their columns from their order. The exact ceilings
    // below rest on a std::string object of 32 bytes: 1,000 cells at 132 bytes each make 132,000.
    for (int r = 1; r <= 100; ++r) {
        plain += "<row>";
        for (int k = 0; k < 10; ++k) plain += "<c t=\"inlineStr\"><is><t>" + std::string(100, 'p') + "</t></is></c>";
        plain += "</row>";
    }
    const std::string plainBook = WorkbookBuilder().rows(plain).build();
    auto options = [](std::size_t ceiling, std::size_t rowCost = 0, std::size_t columns = xlsx::kMaxColumns) {
        xlsx::ReadOptions o;
        o.maxTextBytes = ceiling;
        o.rowCost = rowCost;
        o.maxColumns = columns;
        return o;
    };
    struct Case {
        const char* what;
        std::string bytes;
        xlsx::ReadOptions options;
        bool readable;
    };
    // Each boundary is tried from both sides. In the third case the ceiling equals the text of 27
    // cells, 884,709 bytes, so the string objects alone push it over. A row cost of 64 adds 6,400
    // for 100 rows, so 138,400 is enough and 138,399 is not. With five columns kept, a row counts
    // 5 * 100 + 5 * 32 = 660 bytes, or 66,000 in all, though each row stores ten cells.
    const std::vector<Case> cases = {
        {"a shared string repeated in a few rows", repeated(3), {}, true},
        // 30 rows of 9 copies hold 8.8 MB of text, far more than 64 times
        // what the workbook holds (about 40 KB) plus 1 MiB.
        {"a shared string repeated past what the workbook holds", repeated(30), {}, false},
        {"the same within a smaller ceiling", repeated(3), options(3 * 9 * kLimit), false},
        {"text within the ceiling", plainBook, options(132'000), true},
        {"text past the ceiling", plainBook, options(131'999), false},
        {"row costs count", plainBook, options(132'000 + 100 * 64, 64), true},
        {"row costs past the ceiling", plainBook, options(132'000 + 100 * 64 - 1, 64), false},
        {"cells that are not kept cost nothing", plainBook, options(100 * (5 * 100 + 5 * 32), 0, 5), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.bytes, c.options).has_value(), c.readable) << c.what;
    }
}

TEST(TextBudget, HiddenCellsRightOfTheKeptColumnsCountTheirWork) {
    // Style 1 hides text (an empty text section), so a cell naming the long
    // shared string never counts and each one is rendered anew.
    auto hidden = [](int cells) {
        std::string row = "<row>" + inlineCell("A1", "h");
        for (int k = 0; k < cells; ++k) row += "<c s=\"1\" t=\"s\"><v>0</v></c>";
        return WorkbookBuilder()
            .styles(testsupport::stylesXml("<numFmt numFmtId=\"164\" formatCode=\"0;0;0;\"/>", {0, 164}))
            .sharedStrings("<si><t>" + std::string(kLimit, 'L') + "</t></si>")
            .rows(row + "</row>")
            .build();
    };
    // Nine kept columns leave A1 and eight hidden cells inside and push the rest to the right.
    // Rendering 20 cells means about 655 KB of text, below 1 MiB, whereas 200 mean about 6.5 MB.
    // The result looks the same in both cases, so without counting the work the second sheet would
    // pass.
    xlsx::ReadOptions nine;
    nine.maxColumns = 9;
    auto few = read(hidden(20), nine);
    ASSERT_TRUE(few);
    // The hidden cells read as blank and are dropped from the end of the row, which leaves the
    // heading alone.
    EXPECT_EQ(*few, (Rows{{"h"}}));
    EXPECT_FALSE(read(hidden(200), nine));
}

TEST(TextBudget, ReadingStopsWhereTheBudgetEnds) {
    std::string rows;
    for (int r = 1; r <= 1000; ++r) rows += "<row>" + inlineCell("A" + std::to_string(r), std::string(1000, 'x')) + "</row>";
    auto wb = xlsx::Workbook::openMemory(WorkbookBuilder().rows(rows).build());
    ASSERT_TRUE(wb);
    xlsx::ReadOptions options;
    // Room for exactly ten rows of one cell each, counting the string object along with its 1,000
    // characters. The eleventh row is the first to go over.
    options.maxTextBytes = 10 * (1000 + sizeof(std::string));
    std::size_t seen = 0;
    EXPECT_FALSE(wb->forEachRow(0, [&](std::size_t, std::span<const std::string>) { ++seen; }, options));
    // Rows are handed out while the sheet is being read, so the callback has already seen ten of
    // them when the call fails. A caller must be ready to discard what it gathered.
    EXPECT_EQ(seen, 10u);
}

TEST(SharedStringTable, CountAndBytesAreBounded) {
    using xlsx::SharedStrings;
    const std::string oneRow = "<row>" + inlineCell("A1", "x") + "</row>";
    // kMaxBytes / kLimit entries of kLimit bytes fit; one more does not.
    const std::size_t fullEntries = SharedStrings::kMaxBytes / kLimit;
    const std::string longItem = "<si><t>" + std::string(kLimit, 'b') + "</t></si>";
    struct Case {
        const char* what;
        std::string items;
        bool opens;
    };
    // The two bounds are reached separately: empty entries add to the count but hold no text, and
    // long entries use up the bytes with far fewer items.
    const std::vector<Case> cases = {
        {"as many empty entries as allowed", repeat("<si/>", SharedStrings::kMaxCount), true},
        {"one empty entry more", repeat("<si/>", SharedStrings::kMaxCount + 1), false},
        {"as much text as allowed", repeat(longItem, fullEntries), true},
        {"text past the bound", repeat(longItem, fullEntries + 1), false},
    };
    for (const auto& c : cases) {
        // Stored, not deflated: tens of megabytes zip slowly.
        const std::string table = std::string("<sst xmlns=\"") + testsupport::kMainNs + "\">" + c.items + "</sst>";
        auto wb = xlsx::Workbook::openMemory(
            WorkbookBuilder().sharedStrings("").part("xl/sharedStrings.xml", table, true).rows(oneRow).build());
        // The check is on opening alone. The sheet names no shared string, so the table's bounds
        // hold for the whole workbook even when no cell uses the table.
        EXPECT_EQ(wb.has_value(), c.opens) << c.what;
    }
}

// A worksheet whose root declares extra prefixes beside the usual two.
std::string sheetWithDeclarations(std::size_t extra, const std::string& sheetData) {
    std::string xml = std::string("<worksheet xmlns=\"") + testsupport::kMainNs + "\" xmlns:r=\"" + testsupport::kRelNs + "\"";
    // Each prefix has its own name and its own address, so no declaration repeats or replaces
    // another and each one adds a binding.
    for (std::size_t i = 0; i < extra; ++i) xml += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
    return xml + "><sheetData>" + sheetData + "</sheetData></worksheet>";
}

TEST(Namespaces, DeclarationsAreBounded) {
    const std::string row = "<row>" + inlineCell("A1", "a") + inlineCell("B1", "b") + "</row>";
    // Declarations are undone where their element ends, so a prefix declared
    // on every cell never piles up.
    std::string perCell;
    // Three times as many cells as bindings allowed, so the sheet would become unreadable if
    // declarations outlived their element.
    for (int r = 1; r <= 3 * static_cast<int>(xlsx::XmlParser::kMaxBindings); ++r) {
        perCell += "<row r=\"" + std::to_string(r) + "\"><c xmlns:q=\"urn:q\" t=\"inlineStr\"><is><t>c</t></is></c></row>";
    }
    struct Case {
        const char* what;
        std::string sheet;
        bool readable;
    };
    // The root always declares two namespaces of its own, the default one and r, so kMaxBindings -
    // 2 extra ones reach the bound exactly.
    const std::vector<Case> cases = {
        {"as many as allowed", sheetWithDeclarations(xlsx::XmlParser::kMaxBindings - 2, row), true},
        {"one more", sheetWithDeclarations(xlsx::XmlParser::kMaxBindings - 1, row), false},
        {"100,000 on the root", sheetWithDeclarations(100'000, row), false},
        {"one on every cell", sheetWithDeclarations(0, perCell), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(WorkbookBuilder().sheet("Sheet1", c.sheet).build()).has_value(), c.readable) << c.what;
    }
}

TEST(Namespaces, PrefixesResolveWhereTheyAreDeclared) {
    const std::string main = testsupport::kMainNs;
    struct Case {
        const char* what;
        std::string sheet;
        // Empty when the sheet must be refused, which is different from a sheet that reads as no
        // rows.
        std::optional<Rows> rows;
    };
    // An element counts by its namespace and not by its prefix. A row in urn:other is therefore no
    // row at all, and since the next one says r="2", the result has an empty first row. In the
    // second case x is no longer declared by the second row, and using an undeclared prefix makes
    // the whole sheet unreadable.
    const std::vector<Case> cases = {
        {"a prefix declared on an inner element",
         "<worksheet xmlns=\"" + main + "\"><x:sheetData xmlns:x=\"" + main +
             "\"><x:row><x:c t=\"inlineStr\"><x:is><x:t>in</x:t></x:is></x:c></x:row></x:sheetData></worksheet>",
         Rows{{"in"}}},
        {"the prefix is gone after its element",
         "<worksheet xmlns=\"" + main + "\"><sheetData><row xmlns:x=\"" + main +
             "\"><x:c t=\"inlineStr\"><is><t>a</t></is></x:c></row><row><x:c/></row></sheetData></worksheet>",
         std::nullopt},
        {"an inner default namespace hides a row, the outer one comes back",
         "<worksheet xmlns=\"" + main + "\"><sheetData><row r=\"1\" xmlns=\"urn:other\">" + inlineCell("A1", "hidden") +
             "</row><row r=\"2\">" + inlineCell("A2", "seen") + "</row></sheetData></worksheet>",
         Rows{{}, {"seen"}}},
        {"a prefix bound again inside and restored",
         "<s:worksheet xmlns:s=\"" + main + "\"><s:sheetData><s:row r=\"1\" xmlns:s=\"urn:other\"><s:c/></s:row>" +
             "<s:row r=\"2\"><s:c t=\"inlineStr\"><s:is><s:t>back</s:t></s:is></s:c></s:row></s:sheetData></s:worksheet>",
         Rows{{}, {"back"}}},
    };
    for (const auto& c : cases) {
        // Both sides are optional, so an unreadable sheet matches nullopt and needs no separate
        // check.
        EXPECT_EQ(read(WorkbookBuilder().sheet("Sheet1", c.sheet).build()), c.rows) << c.what;
    }
}

}  // namespace
