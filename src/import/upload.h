#pragma once
// An uploaded file read into the records it would add: a CSV text, or the
// first sheet of a workbook, chosen by the file's name. Nothing is stored
// here; the caller hands the records to the store. Thread-safe; keeps no
// state.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/customer.h"

namespace imports {

// Why an upload gave no records. The caller words the reply.
enum class ReadFailure {
    OpenWorkbook,  // not a workbook that can be opened
    NoSheets,      // a workbook without sheets
    ReadWorkbook,  // the first sheet could not be read whole
    ParseCsv,      // not CSV text
};

// The records of an upload in row order, and the first nine cells of its
// header row when they were asked for (else empty).
struct UploadRows {
    std::vector<models::Customer> customers;
    std::vector<std::string> header;
};

// Whether the file name asks for the workbook reader: ".xlsx" at the end in
// any letter case.
bool isWorkbookName(std::string_view name);

// Where a workbook's bytes are: length bytes of an open file from offset on
// (read with pread only; fd stays the caller's), or in memory when fd < 0.
struct WorkbookBytes {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string_view memory;
};

// The records of the workbook's first sheet. Rows become records as the
// sheet streams by, so the sheet's rows are never held all at once.
std::expected<UploadRows, ReadFailure> readWorkbook(const WorkbookBytes& bytes, bool keepHeader);

// The records of a CSV text. The text is taken so that it can be released
// as soon as it is parsed: the upload's text is held about once.
std::expected<UploadRows, ReadFailure> readCsv(std::string text, bool keepHeader);

}  // namespace imports
