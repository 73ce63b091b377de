#pragma once
// The two export files, written from a walk over the records: CSV for
// programs (every value exactly as stored) and a workbook for spreadsheet
// programs. Both have a header row, then per record the nine text fields in
// the import's column order, then "id" and "createdAt", so a file imported
// again finds every record a duplicate.
//
// Each writer keeps one buffer or one row in memory, never the whole file,
// and returns an open file positioned anywhere; the caller sends it from
// offset 0. Thread-safe: writers share nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "handlers/export_selection.h"
#include "util/error.h"
#include "util/fd.h"

namespace handlers {

// The header row of both formats: the nine field keys, "id", "createdAt".
const std::array<std::string_view, 11>& exportColumns();

// Hands each record of the export to the visitor, in order.
using ExportWalk = std::function<util::Status(const ExportVisitor&)>;

struct ExportFile {
    util::Fd fd;
    std::uint64_t size = 0;
};

// UTF-8 with a byte-order mark, CRLF line ends, RFC 4180 quoting, the
// creation time as its RFC 3339 text. Written to an unnamed temporary file.
// Fails when the file cannot be made or written, or a time has no text form.
util::Result<ExportFile> writeCsvExport(const ExportWalk& walk);

// One sheet, "Customers": a bold frozen header row with an autofilter, every
// value a text cell (longer texts cut to a cell's 32,767 characters), the
// creation time a date-time cell in the time of its own zone (years before
// 1900 as text). Built in libxlsxwriter's constant-memory mode inside a
// private temporary directory, which is gone again when this returns. Fails
// when the records do not fit one sheet or the file cannot be written.
util::Result<ExportFile> writeWorkbookExport(const ExportWalk& walk);

}  // namespace handlers
