#include "import/upload.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "csv/reader.h"
#include "import/rows.h"
#include "util/ascii.h"
#include "xlsx/workbook.h"

namespace imports {

// No character outside ASCII lower-cases to one of ".xlsx", so folding the
// ASCII letters of the last five bytes decides the same as a full Unicode
// lower-casing of the name would.
bool isWorkbookName(std::string_view name) {
    constexpr std::string_view kSuffix = ".xlsx";
    return name.size() >= kSuffix.size() && util::equalsIgnoreCase(name.substr(name.size() - kSuffix.size()), kSuffix);
}

std::expected<UploadRows, ReadFailure> readWorkbook(const WorkbookBytes& bytes, bool keepHeader) {
    auto workbook = bytes.fd >= 0 ? xlsx::Workbook::openFileRange(bytes.fd, bytes.offset, bytes.length)
                                  : xlsx::Workbook::openMemory(bytes.memory);
    if (!workbook) return std::unexpected(ReadFailure::OpenWorkbook);
    if (workbook->sheets().empty()) return std::unexpected(ReadFailure::NoSheets);
    UploadRows rows;
    // Only the first nine cells of a row matter, and whether it has two:
    // cutting rows there keeps wide rows from costing memory. Each data row
    // becomes a record, which the reader's text budget counts too.
    xlsx::ReadOptions options;
    options.maxColumns = kRowColumns;
    options.rowCost = sizeof(models::Customer);
    auto read = workbook->forEachRow(
        0,
        [&](std::size_t index, std::span<const std::string> cells) {
            if (isDataRow(index, cells.size())) rows.customers.push_back(customerFromRow(cells));
            if (index == 0 && keepHeader) rows.header.assign(cells.begin(), cells.end());
        },
        options);
    workbook->close();
    if (!read) return std::unexpected(ReadFailure::ReadWorkbook);
    return rows;
}

std::expected<UploadRows, ReadFailure> readCsv(std::string text, bool keepHeader) {
    std::vector<csv::Record> records;
    {
        auto parsed = csv::readAll(text);
        if (!parsed) return std::unexpected(ReadFailure::ParseCsv);
        records = std::move(*parsed);
        std::string().swap(text);
    }
    UploadRows rows;
    if (keepHeader && !records.empty()) {
        const std::size_t cells = std::min(records[0].size(), kRowColumns);
        rows.header.assign(std::make_move_iterator(records[0].begin()),
                           std::make_move_iterator(records[0].begin() + cells));
    }
    rows.customers.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!isDataRow(i, records[i].size())) continue;
        rows.customers.push_back(customerFromRow(std::move(records[i])));
        // Whatever the record did not take goes now, so the upload's text is
        // held about once.
        csv::Record().swap(records[i]);
    }
    return rows;
}

}  // namespace imports
