#pragma once
// The two export files: CSV for programs (every value exactly as stored),
// made while it is sent, and a workbook for spreadsheet programs, written
// from a walk over the records. Both have a header row, then per record the nine text fields in
// the import's column order, then "id" and "createdAt", so a file imported
// again finds every record a duplicate.
//
// Neither keeps more than one buffer or one row in memory, never the whole
// file. The workbook writer returns an open file positioned anywhere; the
// caller sends it from offset 0. Thread-safe: exports share nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/export_selection.h"
#include "http/body_source.h"
#include "models/customer.h"
#include "models/customer_json.h"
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

// Rows of the CSV file written straight into memory, as the streamed
// export and the spooled one both write them: RFC 4180 quoting, CRLF line
// ends, the creation time as its RFC 3339 text. Keeps the date of the last
// time written, so that rows of one day (as in file order) cost one date.
// Thread-safety: one caller at a time.
class CsvRowWriter {
public:
    // The byte-order mark and the header row.
    static std::string head();

    // The most bytes put() stores for c, its row and room for the
    // block-wide stores past the row's end.
    static std::size_t worstSize(const models::Customer& c);

    // Writes c's row at out, which must have worstSize(c) bytes of room;
    // returns the row's end, or null when its creation time has no text form.
    char* put(char* out, const models::Customer& c);

    // The bytes of c's row, without writing it; nullopt as put's null.
    std::optional<std::size_t> size(const models::Customer& c);

    // The same for a record's texts read in place from its element, which
    // never fail: the creation time is copied as the element holds it.
    static std::size_t worstSize(const models::ElementTexts& e);
    char* put(char* out, const models::ElementTexts& e);
    std::size_t size(const models::ElementTexts& e);

private:
    // Creation times as text, the date of the last day kept.
    class TimeText {
    public:
        // Writes t's text at out (at most 35 bytes) and moves out past it;
        // false when t has no text form.
        bool put(char*& out, const util::Time& t);

    private:
        bool haveDay_ = false;
        std::int64_t day_ = 0;
        bool haveMinute_ = false;
        std::int64_t minute_ = 0;     // local seconds at the start of the last minute written
        char minuteText_[16] = {};    // "YYYY-MM-DDTHH:MM" of that minute
        std::string scratch_;
    };

    // A text read in place, unescaped first when it holds escapes.
    char* putInPlace(char* out, const models::InPlaceText& text, const char* limit);
    std::size_t sizeInPlace(const models::InPlaceText& text);
    // Its value in unescaped_, with a block of room behind it.
    std::string_view unescape(const models::InPlaceText& text);

    TimeText time_;
    std::string unescaped_;  // reused for texts that hold escapes; only grows
};

// The CSV file: UTF-8 with a byte-order mark, a header row, then
// CsvRowWriter's rows. Made one buffer at a time as the server sends it,
// rows written straight into the buffer; it holds the rows' snapshot, its
// place in them and at most one row that did not fit a buffer. Records
// that no reader has decoded yet are written from their elements' texts in
// place, or decoded one at a time without keeping them, so an export leaves
// the store's memory as it found it. make() with `measure` measures the
// whole file first (for a reply that states its length) and fails when a
// time has no text form; without, it costs nothing up front, and a time
// without a text form fails the produce() call that reaches it.
// Thread-safety: one caller at a time (the server's connection).
class CsvExportBody final : public http::BodySource {
public:
    static util::Result<std::shared_ptr<CsvExportBody>> make(ExportRows rows, bool measure = true);

    // Bytes of the whole file, when measured.
    std::optional<std::uint64_t> size() const { return size_; }

    util::Result<std::size_t> produce(char* out, std::size_t room) override;

private:
    explicit CsvExportBody(ExportRows rows);

    ExportRows rows_;
    std::optional<std::uint64_t> size_;
    std::size_t next_ = 0;  // the first row not yet made
    // Made but not yet handed out: the head rows at first, later a row
    // too large for a whole buffer.
    std::string carry_;
    std::size_t carryAt_ = 0;
    CsvRowWriter writer_;
    models::ElementTexts inPlace_;  // the texts of the row being written, in place
    models::Customer scratch_;      // a record decoded for its row only
};

// One sheet, "Customers": a bold frozen header row with an autofilter, every
// value a text cell (longer texts cut to a cell's 32,767 characters), the
// creation time a date-time cell in the time of its own zone (years before
// 1900 as text). Built in libxlsxwriter's constant-memory mode inside a
// private temporary directory, which is gone again when this returns. Fails
// when the records do not fit one sheet or the file cannot be written.
util::Result<ExportFile> writeWorkbookExport(const ExportWalk& walk);

}  // namespace handlers
