// Opening workbooks, their sheet lists and the rules for reading a sheet.
#include "xlsx/workbook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/xlsx_builder.h"

namespace {

using testsupport::WorkbookBuilder;
using testsupport::worksheetXml;
using Rows = std::vector<std::vector<std::string>>;

// The eight bytes that begin an OLE compound document, the container that holds a
// password-protected xlsx. None of them is zero, so building the string from a C literal keeps all
// eight.
const std::string kOle = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The smallest book with a readable cell: A1 holds 1, so sheet 0 reads as one row with the one
// text "1". Other tests cut, patch or surround its bytes.
std::string simpleBook() { return WorkbookBuilder().rows("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").build(); }

// Flips a byte inside the first occurrence of marker in data.
std::string corruptAt(std::string data, const std::string& marker) {
    // The length stays the same, so the offsets inside the archive remain valid and only the
    // content disagrees with its checksum. The marker must be stored uncompressed to be found. For
    // "1234567890" the byte at index 5, '6' (0x36), becomes 0x16; in "<!--padding-->" a 'd'
    // becomes 'D', which leaves the XML well formed, so that only the checksum can reveal the
    // change.
    auto at = data.find(marker);
    // An ASSERT cannot be used in a function that returns a value, so a missing marker is recorded
    // as a failure and the data goes back unchanged.
    EXPECT_NE(at, std::string::npos) << marker;
    if (at != std::string::npos) data[at + marker.size() / 2] ^= 0x20;
    return data;
}

// The little-endian 32-bit field at offset off of every central directory
// record set to value.
std::string patchCentralSizes(std::string data, std::uint32_t value) {
    const std::string sig = "PK\x01\x02";
    // The search resumes after the four signature bytes, so the same record is not found twice.
    for (std::size_t at = data.find(sig); at != std::string::npos; at = data.find(sig, at + 4)) {
        // Offset 24 of a central directory record is the uncompressed size, lowest byte first:
        // 0xFFFFFFF0 is written as F0 FF FF FF. The compressed size and the data itself stay as
        // they were.
        for (int k = 0; k < 4; ++k) data[at + 24 + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
    }
    return data;
}

TEST(WorkbookOpen, ReadsASimpleBookFromMemoryAndFromAFile) {
    std::string bytes = simpleBook();
    auto wb = xlsx::Workbook::openMemory(bytes);
    ASSERT_TRUE(wb) << wb.error().message;
    EXPECT_EQ(wb->readRows(0).value(), (Rows{{"1"}}));

    testsupport::TempDir dir;
    testsupport::writeFile(dir / "book.xlsx", bytes);
    auto fromFile = xlsx::Workbook::openFile(dir / "book.xlsx");
    ASSERT_TRUE(fromFile) << fromFile.error().message;
    EXPECT_EQ(fromFile->readRows(0).value(), (Rows{{"1"}}));
    // After close a read must report failure instead of returning the earlier rows, and a second
    // close must do no harm.
    fromFile->close();
    EXPECT_FALSE(fromFile->readRows(0));
    fromFile->close();
}

// A workbook inside a larger file (an upload within a spooled request body):
// only its range is read, whatever surrounds it, and the caller's
// descriptor stays its own.
TEST(WorkbookOpen, ReadsABookFromARangeOfAnOpenFile) {
    const std::string book = simpleBook();
    const std::string before = "--boundary\r\nContent-Type: application/octet-stream\r\n\r\n";
    // Another complete book follows the wanted one, so a reader that looked for the zip directory
    // from the end of the file, not of the range, would find the wrong archive.
    const std::string after = "\r\n--boundary--\r\n" + simpleBook();
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "body", before + book + after + kOle + "x");
    const int fd = ::open((dir / "body").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The inner block destroys the workbook before the later checks, so they also show that
        // its destruction leaves the descriptor open.
        auto wb = xlsx::Workbook::openFileRange(fd, before.size(), book.size());
        ASSERT_TRUE(wb) << wb.error().message;
        EXPECT_EQ(wb->readRows(0).value(), (Rows{{"1"}}));
    }
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
    };
    // Offset of the OLE signature, which is the last thing in the file apart from a single "x".
    const std::size_t ole = before.size() + book.size() + after.size();
    // Each range must be refused as it stands, without reading beyond it to repair it. "cut short"
    // lacks the book's last byte; "shifted" loses the first byte and takes in one that follows the
    // book; "encrypted" covers the eight signature bytes and the "x"; "past the end" starts 91
    // bytes after the end of the file, which is at ole + 9.
    for (const Case& c : {Case{"cut short", before.size(), book.size() - 1},
                          Case{"shifted", before.size() + 1, book.size()},
                          Case{"empty", before.size(), 0},
                          Case{"encrypted", ole, 9},
                          Case{"past the end", ole + 100, 10}}) {
        EXPECT_FALSE(xlsx::Workbook::openFileRange(fd, c.offset, c.length)) << c.name;
    }
    // The descriptor is still the caller's and open.
    char first = 0;
    // pread takes its own offset, so the result does not depend on where earlier reads left the
    // file position. The byte expected is the first dash of "--boundary".
    EXPECT_EQ(::pread(fd, &first, 1, 0), 1);
    EXPECT_EQ(first, '-');
    ::close(fd);
}

TEST(WorkbookOpen, OleSignatureRefusesOnlyAtTheStart) {
    EXPECT_FALSE(xlsx::Workbook::openMemory(kOle + std::string(504, '\0')));
    // A complete zip archive follows the signature here. Zip readers commonly locate the directory
    // from the end and tolerate leading bytes, so the refusal has to come from looking at the
    // start.
    EXPECT_FALSE(xlsx::Workbook::openMemory(kOle + simpleBook()));
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "enc.xlsx", kOle + std::string(1024, '\0'));
    EXPECT_FALSE(xlsx::Workbook::openFile(dir / "enc.xlsx"));

    // An embedded object that carries the signature, stored uncompressed so
    // that the bytes appear as they are inside the archive.
    std::string book = WorkbookBuilder()
                           .rows("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")
                           .part("xl/embeddings/oleObject1.bin", kOle + std::string(512, '\x01'), true)
                           .build();
    // Without this check the test could pass on an archive in which the signature was compressed
    // away and never appeared.
    ASSERT_NE(book.find(kOle), std::string::npos);
    auto wb = xlsx::Workbook::openMemory(book);
    ASSERT_TRUE(wb) << wb.error().message;
    EXPECT_EQ(wb->readRows(0).value(), (Rows{{"1"}}));
}

// These defects must be caught by the open itself, not by a later readRows. That includes parts
// the cells do not use, such as the theme, the calculation chain and an image.
TEST(WorkbookOpen, BrokenPackagesDoNotOpen) {
    const std::string bad = "<not-closed";
    // Rows and cells without an r attribute are valid, so the position follows from their order
    // and the rows add no defect of their own.
    const std::string rows = "<row><c><v>1</v></c></row>";
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string good = simpleBook();
    // Apart from the first two, each case takes a working book and spoils one thing. The declared
    // size of 0xFFFFFFF0 is just below 4 GiB and differs from 0xFFFFFFFF, which zip reserves as
    // the ZIP64 marker. In the entity case a is 10 characters, b 100, c 1,000 and d 10,000, so
    // eight uses of d would expand to 80,000.
    std::vector<Case> cases = {
        {"empty", ""},
        {"not a zip", "name,product\nAcme,Rockets\n"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"central directory cut", good.substr(0, good.size() - 10)},
        {"no workbook part", WorkbookBuilder().rows(rows).without("xl/workbook.xml").build()},
        {"workbook malformed", WorkbookBuilder().rows(rows).part("xl/workbook.xml", bad).build()},
        {"workbook relationships malformed",
         WorkbookBuilder().rows(rows).part("xl/_rels/workbook.xml.rels", bad).build()},
        {"styles malformed", WorkbookBuilder().rows(rows).styles(bad).build()},
        {"shared strings malformed", WorkbookBuilder().rows(rows).sharedStrings("<si><t>x</si>").build()},
        {"theme malformed", WorkbookBuilder().rows(rows).part("xl/theme/theme1.xml", bad).build()},
        {"calculation chain malformed", WorkbookBuilder().rows(rows).part("xl/calcChain.xml", bad).build()},
        {"wrong checksum in styles",
         corruptAt(WorkbookBuilder()
                       .rows(rows)
                       .part("xl/styles.xml", testsupport::stylesXml("", {0}) + "<!--padding-->", true)
                       .build(),
                   "<!--padding-->")},
        {"wrong checksum in an image",
         corruptAt(WorkbookBuilder().rows(rows).part("xl/media/image1.png", "PNG-DATA-PAYLOAD", true).build(),
                   "PNG-DATA-PAYLOAD")},
        {"declared sizes over the limit", patchCentralSizes(simpleBook(), 0xFFFFFFF0u)},
        {"doctype in the workbook",
         WorkbookBuilder()
             .rows(rows)
             .part("xl/workbook.xml", "<!DOCTYPE workbook [<!ELEMENT workbook ANY>]><workbook/>")
             .build()},
        {"entity expansion bomb",
         WorkbookBuilder()
             .rows(rows)
             .part("xl/workbook.xml",
                   "<!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                   "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
                   "<workbook>&d;&d;&d;&d;&d;&d;&d;&d;</workbook>")
             .build()},
        {"external entity",
         WorkbookBuilder()
             .rows(rows)
             .part("xl/styles.xml", "<!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><styleSheet>&x;</styleSheet>")
             .build()},
        {"undeclared entity", WorkbookBuilder().rows(rows).part("xl/styles.xml", "<styleSheet>&x;</styleSheet>").build()},
        {"deep nesting",
         WorkbookBuilder()
             .rows(rows)
             .part("xl/styles.xml", [] {
                 std::string s;
                 // Every tag is closed again, so the depth of 5,000 elements is the point of this
                 // case, not a syntax error.
                 for (int i = 0; i < 5000; ++i) s += "<a>";
                 for (int i = 0; i < 5000; ++i) s += "</a>";
                 return s;
             }())
             .build()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(xlsx::Workbook::openMemory(c.bytes)) << c.what;
    }
}

TEST(WorkbookOpen, WorkbookPartFoundThroughPackageRelationshipsOrItsUsualName) {
    const std::string rows = "<row><c><v>7</v></c></row>";
    auto moved = WorkbookBuilder().rows(rows).parts();
    // A relationships part is found by the name of the part it belongs to, in a _rels folder
    // beside it. Moving the workbook to book/main.xml therefore means moving its relationships to
    // book/_rels/main.xml.rels as well.
    for (auto& p : moved) {
        if (p.name == "xl/workbook.xml") p.name = "book/main.xml";
        if (p.name == "xl/_rels/workbook.xml.rels") {
            p.name = "book/_rels/main.xml.rels";
            // Targets relative to the workbook's folder, one going up and one absolute.
            auto at = p.data.find("worksheets/sheet1.xml");
            // The sheet itself stays where it was. From book/, the target
            // "../xl/./worksheets/sheet1.xml" must be resolved to xl/worksheets/sheet1.xml before
            // the part can be found.
            p.data.replace(at, std::strlen("worksheets/sheet1.xml"), "../xl/./worksheets/sheet1.xml");
        }
        if (p.name == "_rels/.rels") {
            // The leading slash makes the target start at the package root.
            p.data.replace(p.data.find("xl/workbook.xml"), std::strlen("xl/workbook.xml"), "/book/main.xml");
        }
    }
    auto wb = xlsx::Workbook::openMemory(testsupport::zipParts(moved));
    ASSERT_TRUE(wb) << wb.error().message;
    EXPECT_EQ(wb->readRows(0).value(), (Rows{{"7"}}));

    // With no package relationships to name the workbook part, the open falls back to
    // xl/workbook.xml.
    auto noRootRels = xlsx::Workbook::openMemory(WorkbookBuilder().rows(rows).without("_rels/.rels").build());
    ASSERT_TRUE(noRootRels);
    EXPECT_EQ(noRootRels->readRows(0).value(), (Rows{{"7"}}));
}

TEST(WorkbookSheets, ListedInWorkbookOrderWithChartAndHiddenSheets) {
    std::string book = WorkbookBuilder()
                           .chartSheet("Chart1")
                           .sheet("Data", worksheetXml("<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>"), "hidden")
                           .sheet("Secret", worksheetXml(""), "veryHidden")
                           .build();
    auto wb = xlsx::Workbook::openMemory(book);
    ASSERT_TRUE(wb) << wb.error().message;
    // The chart sheet takes up an index like the others, so the index given to readRows is the
    // position in this list, not a count of worksheets.
    ASSERT_EQ(wb->sheets().size(), 3u);
    EXPECT_EQ(wb->sheets()[0].name, "Chart1");
    EXPECT_EQ(wb->sheets()[1].name, "Data");
    EXPECT_EQ(wb->sheets()[1].state, "hidden");
    EXPECT_EQ(wb->sheets()[2].state, "veryHidden");
    // A chart sheet has no rows; a hidden sheet reads like any other.
    EXPECT_EQ(wb->readRows(0).value(), Rows{});
    EXPECT_EQ(wb->readRows(1).value(), (Rows{{"x"}}));
    EXPECT_EQ(wb->readRows(2).value(), Rows{});
}

// A book without sheets is not a broken package: the open succeeds and the list is empty.
TEST(WorkbookSheets, NoSheetsIsAnEmptyList) {
    auto wb = xlsx::Workbook::openMemory(WorkbookBuilder().build());
    ASSERT_TRUE(wb) << wb.error().message;
    EXPECT_TRUE(wb->sheets().empty());
}

TEST(WorkbookSheets, NamesThatBreakTheRulesAreNotRead) {
    struct Case {
        std::string name;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"Sheet1", true},
        {"Customers 2024", true},
        {"Sheet(3)+5,6;8-", true},
        {"O&apos;Brien", true},
        {std::string(31, 'x'), true},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC" + std::string(26, 'a'), true},  // 31 characters, more bytes
        {"", false},
        {std::string(32, 'x'), false},
        {"&apos;Quoted", false},
        {"Quoted&apos;", false},
        {"a:b", false},
        {"a\\b", false},
        {"a/b", false},
        {"a?b", false},
        {"a*b", false},
        {"a[b", false},
        {"a]b", false},
    };
    for (const auto& c : cases) {
        auto wb = xlsx::Workbook::openMemory(
            WorkbookBuilder().sheet(c.name, worksheetXml("<row><c><v>1</v></c></row>")).build());
        // A bad name must not stop the open; only the read of that sheet fails.
        ASSERT_TRUE(wb) << c.name;
        EXPECT_EQ(wb->readRows(0).has_value(), c.readable) << c.name;
    }
}

TEST(WorkbookSheets, MissingSheetPartIsNotRead) {
    auto missingPart = xlsx::Workbook::openMemory(
        WorkbookBuilder().rows("<row><c><v>1</v></c></row>").without("xl/worksheets/sheet1.xml").build());
    ASSERT_TRUE(missingPart);
    // The list comes from the workbook part, so the sheet is still named although its data cannot
    // be read.
    EXPECT_EQ(missingPart->sheets().size(), 1u);
    EXPECT_FALSE(missingPart->readRows(0));

    auto noRelationship = xlsx::Workbook::openMemory(
        WorkbookBuilder().rows("<row><c><v>1</v></c></row>").without("xl/_rels/workbook.xml.rels").build());
    ASSERT_TRUE(noRelationship);
    // Without relationships the sheet's id leads to no part, and the read must fail instead of
    // guessing the usual sheet path.
    EXPECT_FALSE(noRelationship->readRows(0));
}

TEST(WorkbookSheets, CorruptSheetDataFailsTheOpenAndMalformedSheetTheRead) {
    // A sheet whose stored bytes no longer match their checksum: the archive
    // has an unreadable entry, so the workbook does not open.
    const std::string payload = "<row><c><v>1234567890</v></c></row>";
    auto parts = WorkbookBuilder().rows(payload).parts();
    // Only the sheet is stored uncompressed, so that corruptAt can find the payload as plain text
    // in the archive.
    for (auto& p : parts) p.stored = p.name == "xl/worksheets/sheet1.xml";
    EXPECT_FALSE(xlsx::Workbook::openMemory(corruptAt(testsupport::zipParts(parts), "1234567890")));

    // The checksum is right here and only the XML is wrong, with a row that is never closed. Sheet
    // XML is parsed when it is read, so the open still succeeds.
    auto malformed = xlsx::Workbook::openMemory(
        WorkbookBuilder().sheet("S", "<worksheet><sheetData><row></sheetData></worksheet>").build());
    ASSERT_TRUE(malformed);
    EXPECT_FALSE(malformed->readRows(0));
}

TEST(WorkbookNamespaces, StrictNamespacesAndAnyPrefixWork) {
    const std::string strictMain = "http://purl.oclc.org/ooxml/spreadsheetml/main";
    const std::string strictRel = "http://purl.oclc.org/ooxml/officeDocument/relationships";
    const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
    // The parts use different prefixes (x, rel, p, s and ws), so matching must go by namespace and
    // local name, never by the prefix as written.
    std::vector<testsupport::ZipPart> parts = {
        {"_rels/.rels", "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" + strictRel +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<x:workbook xmlns:x=\"" + strictMain + "\" xmlns:rel=\"" + strictRel +
                                "\"><x:workbookPr date1904=\"true\"/><x:sheets><x:sheet name=\"S\" sheetId=\"1\" "
                                "rel:id=\"rId1\"/></x:sheets></x:workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<p:Relationships xmlns:p=\"" + pkg + "\"><p:Relationship Id=\"rId1\" Type=\"" + strictRel +
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/><p:Relationship Id=\"rId2\" Type=\"" + strictRel +
             "/sharedStrings\" Target=\"sharedStrings.xml\"/></p:Relationships>"},
        {"xl/sharedStrings.xml", "<s:sst xmlns:s=\"" + strictMain + "\"><s:si><s:t>strict</s:t></s:si></s:sst>"},
        {"xl/worksheets/sheet1.xml",
         "<ws:worksheet xmlns:ws=\"" + strictMain +
             "\"><ws:sheetData><ws:row r=\"1\"><ws:c r=\"A1\" t=\"s\"><ws:v>0</ws:v></ws:c>"
             "<ws:c r=\"B1\"><ws:v>2.5</ws:v></ws:c></ws:row></ws:sheetData></ws:worksheet>"},
    };
    auto wb = xlsx::Workbook::openMemory(testsupport::zipParts(parts));
    ASSERT_TRUE(wb) << wb.error().message;
    // The flag is spelled "true" here, a form that XML booleans allow beside "1".
    EXPECT_TRUE(wb->date1904());
    ASSERT_EQ(wb->sheets().size(), 1u);
    // A1 has type s, so its value 0 is an index into the shared strings and gives "strict"; B1 has
    // no type and is a plain number.
    EXPECT_EQ(wb->readRows(0).value(), (Rows{{"strict", "2.5"}}));

    // Elements of another namespace are not cells, whatever their names.
    auto foreign = xlsx::Workbook::openMemory(WorkbookBuilder()
                                                  .sheet("S", std::string("<worksheet xmlns=\"") + testsupport::kMainNs +
                                                                  "\" xmlns:o=\"urn:other\"><sheetData><row><c><v>1</v>"
                                                                  "</c><o:c><o:v>2</o:v></o:c></row></sheetData></worksheet>")
                                                  .build());
    ASSERT_TRUE(foreign);
    // If o:c were matched by its local name alone, the row would have a second cell, "2".
    EXPECT_EQ(foreign->readRows(0).value(), (Rows{{"1"}}));
}

}  // namespace
