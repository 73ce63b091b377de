// Reads arbitrary bytes as the worksheet part of an otherwise valid
// workbook (with shared strings, number formats and both date systems), so
// the row and cell rules see inputs that a fuzzer could not get past the
// archive's checksums. Shared string 3 is longer than a cell may be; a small
// text budget lets the fuzzer reach its end.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "xlsx/cell_text.h"
#include "xlsx/workbook.h"

namespace {

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kPkg = "http://schemas.openxmlformats.org/package/2006/relationships";

// Builds the whole archive in memory and returns its bytes. The part texts go to libzip by pointer
// with no copy made, and are read only when the archive is closed, so parts and sheet have to live
// until zip_close returns.
std::string zipWith(const std::string& sheet, bool date1904) {
    // The strings cover an _x0041_ escape, rich text beside a phonetic run, and digits held as
    // text. A cell picks its format by position in cellXfs: s="2" leads to the custom format 164.
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><workbookPr date1904=\"" +
                                (date1904 ? "1" : "0") +
                                "\"/><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"" + kPkg + "\"><Relationship Id=\"rId1\" Type=\"" + kRel +
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + kRel +
             "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + kRel +
             "/styles\" Target=\"styles.xml\"/></Relationships>"},
        {"xl/sharedStrings.xml", "<sst xmlns=\"" + kMain +
                                     "\"><si><t>a_x0041_</t></si><si><r><t>b</t></r><rPh><t>c</t></rPh></si>"
                                     "<si><t>12</t></si><si><t>" + std::string(32768, 'x') + "</t></si></sst>"},
        {"xl/styles.xml", "<styleSheet xmlns=\"" + kMain +
                              "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"[h]:mm:ss;@&quot;x&quot;\"/>"
                              "</numFmts><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/>"
                              "<xf numFmtId=\"44\"/><xf numFmtId=\"12\"/></cellXfs></styleSheet>"},
        {"xl/worksheets/sheet1.xml", sheet},
    };
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up the archive's reference to the source; this extra one keeps the buffer
    // alive so the finished bytes can be read out of it.
    zip_source_keep(buffer);
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    for (const auto& [name, data] : parts) {
        zip_int64_t i = zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), 0);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    }
    // Closing is what writes the archive into buffer, so the size and the bytes can be asked for
    // only after it.
    zip_close(za);
    zip_stat_t st;
    zip_source_stat(buffer, &st);
    std::string out(st.size, '\0');
    zip_source_open(buffer);
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte holds switches and the rest is the sheet: 3 means the 1904 date system and a
    // limit of 9 columns. A lone byte gives an empty sheet.
    std::string sheet(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string bytes = zipWith(sheet, (data[0] & 1) != 0);
    auto workbook = xlsx::Workbook::openMemory(bytes);
    if (!workbook) std::abort();  // everything but the sheet is valid
    std::size_t expected = 0;
    xlsx::ReadOptions options;
    options.maxColumns = (data[0] & 2) != 0 ? 9 : xlsx::kMaxColumns;
    options.maxTextBytes = 64 * 1024;
    options.rowCost = 100;
    std::size_t spent = 0;
    // Arbitrary bytes may well fail to read, so the result is ignored; what aborts is a broken
    // promise about a row that was handed over.
    auto read = workbook->forEachRow(
        0,
        [&](std::size_t index, std::span<const std::string> cells) {
            // Rows have to arrive as 0, 1, 2 and so on, without gaps or repeats.
            if (index != expected++ || index >= xlsx::kMaxRows || cells.size() > options.maxColumns) std::abort();
            if (!cells.empty()) spent += options.rowCost;
            for (const auto& cell : cells) {
                if (!xlsx::fitsInCell(cell)) std::abort();
                // Tallies the budget apart from the reader: with a 32-byte std::string, a row of
                // two 10-byte cells costs 100 + 2 * (10 + 32) = 184.
                spent += cell.size() + sizeof(std::string);
            }
            // Checked after the row is added, so a row that would overrun the budget must never
            // reach this callback.
            if (spent > options.maxTextBytes) std::abort();
        },
        options);
    (void)read;
    return 0;
}
