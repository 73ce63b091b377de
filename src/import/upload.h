#pragma once
// An uploaded file read into the rows it would add: a CSV text, or the
// first sheet of a workbook, chosen by the file's name. Each row becomes
// its texts in shared blocks as it is read (models::ImportRows), so the
// upload's rows never all exist as records. Nothing is stored here; the
// caller hands the rows to the store. Thread-safe; keeps no state.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/import_rows.h"

namespace imports {

// Why an upload gave no records. The caller words the reply.
enum class ReadFailure {
    OpenWorkbook,  // not a workbook that can be opened
    NoSheets,      // a workbook without sheets
    ReadWorkbook,  // the first sheet could not be read whole
    ParseCsv,      // not CSV text
    ReadFile,      // the uploaded file could not be read back from disk
};

// The rows of an upload in order, and the first nine cells of its header
// row when they were asked for (else empty).
struct UploadRows {
    models::ImportRows rows;
    std::vector<std::string> header;
};

// Whether the file name asks for the workbook reader: ".xlsx" at the end in
// any letter case.
bool isWorkbookName(std::string_view name);

// Where an upload's bytes are: length bytes of an open file from offset on
// (read only; fd stays the caller's), or in memory when fd < 0.
struct UploadBytes {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string_view memory;
};
using WorkbookBytes = UploadBytes;

// The rows of the workbook's first sheet, taken as the sheet streams by.
std::expected<UploadRows, ReadFailure> readWorkbook(const UploadBytes& bytes, bool keepHeader);

// The rows of a CSV text, taken as the text is parsed.
std::expected<UploadRows, ReadFailure> readCsv(std::string_view text, bool keepHeader);
// The same for an upload's bytes. A file is mapped rather than read into
// memory, and the pages already parsed are handed back as the parse goes
// on, so neither the text nor its rows as records are ever held whole.
std::expected<UploadRows, ReadFailure> readCsv(const UploadBytes& bytes, bool keepHeader);

}  // namespace imports
