#include "import/upload.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <span>
#include <utility>

#include "csv/reader.h"
#include "import/rows.h"
#include "util/ascii.h"
#include "util/env.h"
#include "util/mapped_range.h"
#include "xlsx/workbook.h"

namespace imports {

// No character outside ASCII lower-cases to one of ".xlsx", so folding the
// ASCII letters of the last five bytes decides the same as a full Unicode
// lower-casing of the name would.
bool isWorkbookName(std::string_view name) {
    constexpr std::string_view kSuffix = ".xlsx";
    return name.size() >= kSuffix.size() && util::equalsIgnoreCase(name.substr(name.size() - kSuffix.size()), kSuffix);
}

std::expected<UploadRows, ReadFailure> readWorkbook(const UploadBytes& bytes, bool keepHeader) {
    auto workbook = bytes.fd >= 0 ? xlsx::Workbook::openFileRange(bytes.fd, bytes.offset, bytes.length)
                                  : xlsx::Workbook::openMemory(bytes.memory);
    if (!workbook) return std::unexpected(ReadFailure::OpenWorkbook);
    if (workbook->sheets().empty()) return std::unexpected(ReadFailure::NoSheets);
    UploadRows rows;
    // Only the first nine cells of a row matter, and whether it has two:
    // cutting rows there keeps wide rows from costing memory. The reader's
    // text budget counts each row as a whole record, as rows were once held:
    // more than the texts they are kept as now, and the same sheets stay
    // within it.
    xlsx::ReadOptions options;
    options.maxColumns = kRowColumns;
    options.rowCost = sizeof(models::Customer);
    auto read = workbook->forEachRow(
        0,
        [&](std::size_t index, std::span<const std::string> cells) {
            if (isDataRow(index, cells.size())) appendRow(rows.rows, cells);
            if (index == 0 && keepHeader) rows.header.assign(cells.begin(), cells.end());
        },
        options);
    workbook->close();
    if (!read) return std::unexpected(ReadFailure::ReadWorkbook);
    return rows;
}

namespace {

// How much parsed text may stay resident before it is handed back.
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;

std::expected<UploadRows, ReadFailure> parseCsv(std::string_view text, bool keepHeader,
                                                const std::function<void(std::size_t)>& consumed) {
    UploadRows rows;
    std::size_t index = 0;
    std::size_t released = 0;
    auto parsed = csv::forEachRecord(text, [&](csv::Record& record, std::size_t at) {
        if (index == 0 && keepHeader) {
            const std::size_t cells = std::min(record.size(), kRowColumns);
            rows.header.assign(std::make_move_iterator(record.begin()), std::make_move_iterator(record.begin() + cells));
        } else if (isDataRow(index, record.size())) {
            appendRow(rows.rows, record);
        }
        ++index;
        if (consumed && at - released >= kReleaseStep) {
            consumed(at);
            released = at;
        }
    });
    if (!parsed) return std::unexpected(ReadFailure::ParseCsv);
    return rows;
}

}  // namespace

std::expected<UploadRows, ReadFailure> readCsv(std::string_view text, bool keepHeader) {
    return parseCsv(text, keepHeader, nullptr);
}

std::expected<UploadRows, ReadFailure> readCsv(const UploadBytes& bytes, bool keepHeader) {
    if (bytes.fd < 0) return readCsv(bytes.memory, keepHeader);
    if (auto mapped = util::MappedRange::map(bytes.fd, bytes.offset, bytes.length)) {
        return parseCsv(mapped->text(), keepHeader, [&](std::size_t at) { mapped->release(at); });
    }
    // Without a mapping the text is read whole, as it is.
    std::string text(static_cast<std::size_t>(bytes.length), '\0');
    if (!util::readExactlyAt(util::Env::Default(), bytes.fd, bytes.offset, text.data(), text.size(), "uploaded file")) {
        return std::unexpected(ReadFailure::ReadFile);
    }
    return readCsv(text, keepHeader);
}

}  // namespace imports
