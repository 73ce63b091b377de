#include "import/upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/xlsx_builder.h"
#include "util/temp_file.h"

namespace imports {
namespace {

std::vector<std::string> namesOf(const UploadRows& rows) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const models::Customer c = rows.rows[i];
        out.push_back(c.CustomerName + "/" + c.IntendedProduct);
    }
    return out;
}

// An unnamed file holding the text between ten bytes before it and nine
// after, as an upload lies in a spooled request body.
util::Fd spooledBetweenOtherBytes(const std::string& text) {
    auto file = util::openUnnamedFile(util::temporaryDirectory());
    EXPECT_TRUE(file);
    if (!file) return {};
    const std::string around = "--before--" + text + "--after--";
    EXPECT_TRUE(util::writeAll(file->get(), around.data(), around.size(), "upload"));
    return std::move(*file);
}

TEST(IsWorkbookName, EndsInXlsxInAnyLetterCase) {
    struct Case {
        const char* name;
        bool want;
    };
    const Case cases[] = {{"a.xlsx", true},  {"A.XLSX", true},   {".xLsX", true},      {"a.xls", false},
                          {"a.xlsx.csv", false}, {"xlsx", false}, {"", false},         {"a.xlsx ", false},
                          {"a.csv", false},  {"\xc3\xa4.Xlsx", true}};
    for (const Case& c : cases) EXPECT_EQ(isWorkbookName(c.name), c.want) << c.name;
}

TEST(ReadCsv, TurnsDataRowsIntoRecordsAndKeepsTheHeaderWhenAsked) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
        std::vector<std::string> header;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"name,product\n", {}, {"name", "product"}},
        {"name,product\na,b\nd,e\n", {"a/b", "d/e"}, {"name", "product"}},
        {"one\na\nb\n", {}, {"one"}},
        {"h1,h2,h3,h4,h5,h6,h7,h8,h9,h10\n\"x\ny\",z,,,,,,,,\n", {"x\ny/z"}, {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"}},
    };
    for (const Case& c : cases) {
        auto withHeader = readCsv(c.text, true);
        ASSERT_TRUE(withHeader) << c.text;
        EXPECT_EQ(namesOf(*withHeader), c.want) << c.text;
        EXPECT_EQ(withHeader->header, c.header) << c.text;
        auto without = readCsv(c.text, false);
        ASSERT_TRUE(without) << c.text;
        EXPECT_EQ(namesOf(*without), c.want) << c.text;
        EXPECT_TRUE(without->header.empty()) << c.text;
    }
}

TEST(ReadCsv, TextThatIsNotCsvGivesNoRecords) {
    auto rows = readCsv("h,h\n\"open,b\n", false);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), ReadFailure::ParseCsv);
}

// An upload spooled to a file, between other bytes as in a spooled body,
// reads as the same text in memory does; one of several megabytes is
// parsed while its pages are handed back.
TEST(ReadCsv, ReadsAStretchOfAFileAsTheSameTextInMemory) {
    std::string large = "name,product,version\n";
    for (int i = 0; large.size() < (10u << 20); ++i) {
        large += "\"customer " + std::to_string(i) + ", with a comma\",product " + std::to_string(i % 7) + ",1." +
                 std::to_string(i % 3) + "\n";
    }
    const std::string texts[] = {"h,h\na,b\nd,e\n", large, "h,h\n\"open,b\n", ""};
    for (const std::string& text : texts) {
        const util::Fd file = spooledBetweenOtherBytes(text);
        ASSERT_TRUE(file);
        UploadBytes stretch;
        stretch.fd = file.get();
        stretch.offset = 10;
        stretch.length = text.size();
        auto fromFile = readCsv(stretch, true);
        UploadBytes memory;
        memory.memory = text;
        auto fromMemory = readCsv(memory, true);
        auto fromText = readCsv(text, true);
        ASSERT_EQ(fromFile.has_value(), fromText.has_value()) << text.size();
        ASSERT_EQ(fromMemory.has_value(), fromText.has_value()) << text.size();
        if (!fromText) continue;
        EXPECT_EQ(namesOf(*fromFile), namesOf(*fromText)) << text.size();
        EXPECT_EQ(namesOf(*fromMemory), namesOf(*fromText)) << text.size();
        EXPECT_EQ(fromFile->header, fromText->header);
        ASSERT_EQ(fromFile->rows.size(), fromText->rows.size());
        if (!fromText->rows.empty()) {
            const std::size_t last = fromText->rows.size() - 1;
            EXPECT_EQ(fromFile->rows[last], fromText->rows[last]);
        }
    }
}

WorkbookBytes inMemory(std::string_view bytes) {
    WorkbookBytes b;
    b.memory = bytes;
    return b;
}

std::string cell(const char* ref, const char* text) {
    return std::string("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

std::string sampleBook() {
    return testsupport::WorkbookBuilder()
        .rows("<row r=\"1\">" + cell("A1", "name") + cell("B1", "product") + "</row>" +  //
              "<row r=\"2\">" + cell("A2", "a") + cell("B2", "b") + "</row>" +          //
              "<row r=\"3\">" + cell("A3", "lonely") + "</row>" +                          //
              "<row r=\"4\">" + cell("A4", "c") + cell("B4", "d") + "</row>")
        .build();
}

TEST(ReadWorkbook, ReadsTheFirstSheetFromMemoryOrFromAStretchOfAFile) {
    const std::string book = sampleBook();
    auto fromMemory = readWorkbook(inMemory(book), true);
    ASSERT_TRUE(fromMemory);
    EXPECT_EQ(namesOf(*fromMemory), (std::vector<std::string>{"a/b", "c/d"}));
    EXPECT_EQ(fromMemory->header, (std::vector<std::string>{"name", "product"}));

    // The workbook sits between other bytes, as an upload in a spooled body does.
    const util::Fd file = spooledBetweenOtherBytes(book);
    ASSERT_TRUE(file);
    WorkbookBytes stretch;
    stretch.fd = file.get();
    stretch.offset = 10;
    stretch.length = book.size();
    auto fromFile = readWorkbook(stretch, false);
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(namesOf(*fromFile), (std::vector<std::string>{"a/b", "c/d"}));
    EXPECT_TRUE(fromFile->header.empty());
}

TEST(ReadWorkbook, NamesTheStepThatFailed) {
    struct Case {
        const char* what;
        std::string bytes;
        ReadFailure want;
    };
    const Case cases[] = {
        {"not an archive", "h,h\na,b\n", ReadFailure::OpenWorkbook},
        {"no sheets", testsupport::WorkbookBuilder().build(), ReadFailure::NoSheets},
        {"sheet part missing",
         testsupport::WorkbookBuilder().rows(cell("A1", "x")).without("xl/worksheets/sheet1.xml").build(),
         ReadFailure::ReadWorkbook},
    };
    for (const Case& c : cases) {
        auto rows = readWorkbook(inMemory(c.bytes), false);
        ASSERT_FALSE(rows) << c.what;
        EXPECT_EQ(rows.error(), c.want) << c.what;
    }
}

}  // namespace
}  // namespace imports
