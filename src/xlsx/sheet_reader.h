#pragma once
// Reads the rows of one worksheet part as text, streaming the part through
// the XML parser.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"
#include "xlsx/archive.h"
#include "xlsx/cell_ref.h"
#include "xlsx/shared_strings.h"
#include "xlsx/styles.h"

namespace xlsx {

// What a sheet's cells refer to elsewhere in the workbook.
struct SheetContext {
    const SharedStrings& sharedStrings;
    const CellFormats& formats;
    bool date1904 = false;
};

struct ReadOptions {
    // Cells kept per row. A row whose last counting cell lies further right
    // is cut to this many cells (padded with empty strings), so a caller that
    // looks at the first few columns only can bound the memory of wide rows.
    std::size_t maxColumns = kMaxColumns;

    // The ceiling on the text the rows hand over in all, counted as holding
    // them costs: each kept cell's text bytes, a string's own size for every
    // kept cell (gaps included) and rowCost for every row with cells. The
    // budget is the smaller of this ceiling and 64 times what the sheet
    // really holds (its part's uncompressed size plus the shared-string
    // table's text) plus 1 MiB, so a small workbook cannot turn one shared
    // string, repeated cell after cell, into gigabytes. Past the budget the
    // sheet is unreadable. 128 MiB by default.
    std::size_t maxTextBytes = kDefaultMaxTextBytes;
    // What the caller spends per row beside its cells' strings (the record
    // a row becomes, say).
    std::size_t rowCost = 0;

    static constexpr std::size_t kDefaultMaxTextBytes = std::size_t{128} << 20;
    static constexpr std::size_t kTextPerHeldByte = 64;
    static constexpr std::size_t kTextBudgetFloor = std::size_t{1} << 20;
};

// Sees every row from the sheet's row 1 on, in order: rowIndex counts from 0
// and empty rows before and between rows with content come as empty spans.
// The span is valid only during the call.
using RowVisitor = std::function<void(std::size_t rowIndex, std::span<const std::string> cells)>;

// Rows and cells:
// - a row's number is its "r" attribute, else the previous row's plus one;
//   a cell's column is that of its reference, else the previous cell's plus 1;
// - a cell counts when its text is not empty or it holds a formula; columns
//   before a counting cell without one are empty strings, and cells after
//   the last counting one are dropped; a row without counting cells is only
//   seen as an empty row before a later row that has some;
// - a row number or cell reference that cannot be read (not a number, 0,
//   past row 1,048,576 or column XFD, or not after the previous one) ends
//   the sheet: the rows before it stand and no failure is reported.
// Cell text by kind: shared strings by index (an index that cannot be read
// or is past the table gives the stored index text itself), inline strings
// with rich-text runs joined and phonetic runs left out, "_xHHHH_" escapes
// decoded; booleans "TRUE"/"FALSE"; errors as stored; numbers, formula
// results and ISO 8601 dates (as serial day numbers) written as canonical
// number text. Then every cell's text but a boolean's or an error's goes
// through its style's number format; text that looks like a number but is
// stored as a string keeps its characters, as the spreadsheet shows it.
//
// Fails when the part cannot be read or is not well-formed, when a cell's
// stored or shown text is longer than kMaxCellCharacters (the row it stands
// in is not handed over), and when the rows pass the text budget of
// ReadOptions; rows handed over before a failure stay handed over.
util::Status readSheetRows(const Archive& archive, std::uint64_t index, const SheetContext& context,
                           const ReadOptions& options, const RowVisitor& visit);

}  // namespace xlsx
