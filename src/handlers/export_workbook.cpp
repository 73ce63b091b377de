// The workbook export, written by libxlsxwriter in its constant-memory mode:
// each row goes to the sheet's temporary file as soon as the next begins.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <string>

#include "handlers/export_formats.h"
#include "models/customer_fields.h"
#include "util/civil_date.h"
#include "util/temp_file.h"
#include "util/time.h"

namespace handlers {

namespace {

// The most rows a sheet holds, the header included.
constexpr std::int64_t kMaxRows = 1'048'576;
// The most characters a cell holds.
constexpr std::size_t kMaxCellChars = 32'767;

// Column widths in characters: the nine fields, the identifier, the time.
constexpr double kWidths[11] = {24, 20, 10, 40, 40, 12, 16, 16, 16, 34, 20};

// The text cut to a cell's limit, at a character boundary.
std::string_view cellText(std::string_view text) {
    if (text.size() <= kMaxCellChars) return text;  // no more characters than bytes
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (chars == kMaxCellChars) return text.substr(0, i);
        ++chars;
    }
    return text;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Spreadsheet text writes a character as "_xHHHH_"; a text that holds such a
// sequence literally has its "_" written as "_x005F_", so it reads back as
// itself rather than as the character.
void escapeLookalikes(std::string& text) {
    if (text.find("_x") == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + 14);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && isHex(text[i + 2]) && isHex(text[i + 3]) &&
            isHex(text[i + 4]) && isHex(text[i + 5]) && text[i + 6] == '_') {
            out.append("_x005F_");
        } else {
            out.push_back(text[i]);
        }
    }
    text = std::move(out);
}

util::Error workbookError(lxw_error e) {
    return util::Error{std::string("write workbook: ") + lxw_strerror(e)};
}

// The workbook, written by close(), which reports what the last write of
// the file did; a workbook never closed is dropped unwritten. (Closing one
// whose sheet could not be made would make the sheet again and, failing,
// read through a null sheet.)
class WorkbookWriter {
public:
    WorkbookWriter(const std::string& path, const std::string& scratchDir) : scratch_(scratchDir) {
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = scratch_.data();
        book_ = workbook_new_opt(path.c_str(), &options);
    }
    ~WorkbookWriter() {
        if (book_ != nullptr) lxw_workbook_free(book_);
    }
    WorkbookWriter(const WorkbookWriter&) = delete;
    WorkbookWriter& operator=(const WorkbookWriter&) = delete;

    lxw_workbook* get() const { return book_; }
    lxw_error close() {
        lxw_error e = workbook_close(book_);
        book_ = nullptr;
        return e;
    }

private:
    std::string scratch_;
    lxw_workbook* book_ = nullptr;
};

// A constant-memory sheet's scratch file, closed exactly once. The library
// closes it when it copies the rows into the package, and not when the
// workbook is dropped or its close fails before that (the file could
// not be created, say, with no descriptor free): left to it, each such
// failure would keep a descriptor for good. So the sheet is given a
// stand-in stream that reads the scratch file, whose closing is seen here;
// the scratch file itself, and the stand-in when the library did not
// close it, are closed by close() or when this goes, after the workbook's
// close or drop.
class SheetScratch {
public:
    SheetScratch() = default;
    SheetScratch(const SheetScratch&) = delete;
    SheetScratch& operator=(const SheetScratch&) = delete;
    ~SheetScratch() { close(); }

    // Closes what is still open; the workbook must be closed or dropped.
    void close() {
        if (standIn_ != nullptr && !standInClosed_) std::fclose(standIn_);
        standIn_ = nullptr;
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    // Takes the sheet's scratch file over; false, with the sheet as it was,
    // when there is no memory for the stand-in.
    bool adopt(lxw_worksheet* sheet) {
        static const cookie_io_functions_t kStandIn{&SheetScratch::read, nullptr, &SheetScratch::seek,
                                                    &SheetScratch::closeStandIn};
        standIn_ = ::fopencookie(this, "r", kStandIn);
        if (standIn_ == nullptr) return false;
        // Left buffered: unbuffered, the library's reads through it made the
        // whole export four times slower.
        file_ = sheet->optimize_tmpfile;
        sheet->optimize_tmpfile = standIn_;
        return true;
    }

private:
    static ssize_t read(void* cookie, char* buf, std::size_t size) {
        FILE* file = static_cast<SheetScratch*>(cookie)->file_;
        const std::size_t got = std::fread(buf, 1, size, file);
        return got == 0 && std::ferror(file) ? -1 : static_cast<ssize_t>(got);
    }
    static int seek(void* cookie, off64_t* offset, int whence) {
        FILE* file = static_cast<SheetScratch*>(cookie)->file_;
        if (::fseeko(file, *offset, whence) != 0) return -1;
        *offset = ::ftello(file);
        return *offset < 0 ? -1 : 0;
    }
    static int closeStandIn(void* cookie) {
        static_cast<SheetScratch*>(cookie)->standInClosed_ = true;
        return 0;
    }

    FILE* file_ = nullptr;     // the scratch file the sheet's rows are written to
    FILE* standIn_ = nullptr;  // what the library reads them back through
    bool standInClosed_ = false;
};

}  // namespace

util::Result<ExportFile> writeWorkbookExport(const ExportWalk& walk) {
    auto dir = util::PrivateDirectory::create("export");
    if (!dir) return std::unexpected(dir.error());
    const std::string path = dir->path() + "/customers.xlsx";

    SheetScratch scratch;
    WorkbookWriter book(path, dir->path());
    if (book.get() == nullptr) return std::unexpected(util::Error{"write workbook: cannot start " + path});
    lxw_worksheet* sheet = workbook_add_worksheet(book.get(), "Customers");
    // Null when its scratch file could not be made, or there was no memory.
    if (sheet == nullptr) return std::unexpected(util::Error{"write workbook: cannot start the sheet"});
    if (!scratch.adopt(sheet)) return std::unexpected(util::Error{"write workbook: out of memory"});
    lxw_format* bold = workbook_add_format(book.get());
    lxw_format* dateTime = workbook_add_format(book.get());
    if (bold == nullptr || dateTime == nullptr) return std::unexpected(util::Error{"write workbook: out of memory"});
    format_set_bold(bold);
    format_set_num_format(dateTime, "yyyy-mm-dd hh:mm:ss");

    for (lxw_col_t col = 0; col < 11; ++col) worksheet_set_column(sheet, col, col, kWidths[col], nullptr);
    worksheet_freeze_panes(sheet, 1, 0);
    const auto& columns = exportColumns();
    std::string text;
    for (lxw_col_t col = 0; col < columns.size(); ++col) {
        text.assign(columns[col]);
        worksheet_write_string(sheet, 0, col, text.c_str(), bold);
    }

    lxw_row_t row = 0;
    auto writeText = [&](lxw_col_t col, std::string_view value) -> util::Status {
        if (value.empty()) return {};
        // libxlsxwriter takes C strings: a text is cut at its first NUL byte.
        text.assign(cellText(value));
        escapeLookalikes(text);
        if (lxw_error e = worksheet_write_string(sheet, row, col, text.c_str(), nullptr); e != LXW_NO_ERROR) {
            return std::unexpected(workbookError(e));
        }
        return {};
    };
    auto writeRecord = [&](const models::Customer& c) -> util::Status {
        if (static_cast<std::int64_t>(row) + 1 >= kMaxRows) {
            return util::fail("Too many records for one sheet");
        }
        ++row;
        for (lxw_col_t col = 0; col < models::kTextFields.size(); ++col) {
            if (auto st = writeText(col, c.*models::kTextFields[col].member); !st) return st;
        }
        if (auto st = writeText(9, c.ID); !st) return st;

        // The wall-clock time of the record's own zone, as its text shows it.
        const std::int64_t local = c.CreatedAt.unixSeconds + c.CreatedAt.offsetSeconds;
        std::int64_t days = local / 86400;
        std::int64_t secs = local % 86400;
        if (secs < 0) {
            secs += 86400;
            --days;
        }
        const util::CivilDate date = util::civilFromDays(days);
        if (date.year < 1900 || date.year > 9999) {
            text.clear();
            if (auto st = util::appendRFC3339(text, c.CreatedAt); !st) return st;
            return writeText(10, std::string(text));
        }
        lxw_datetime when{};
        when.year = static_cast<int>(date.year);
        when.month = static_cast<int>(date.month);
        when.day = static_cast<int>(date.day);
        when.hour = static_cast<int>(secs / 3600);
        when.min = static_cast<int>(secs / 60 % 60);
        when.sec = static_cast<double>(secs % 60) + c.CreatedAt.nanos / 1e9;
        if (lxw_error e = worksheet_write_datetime(sheet, row, 10, &when, dateTime); e != LXW_NO_ERROR) {
            return std::unexpected(workbookError(e));
        }
        return {};
    };
    if (auto st = walk(writeRecord); !st) return std::unexpected(st.error());
    worksheet_autofilter(sheet, 0, 0, row, 10);
    const lxw_error closed = book.close();
    scratch.close();
    if (closed != LXW_NO_ERROR) return std::unexpected(workbookError(closed));

    // The finished file is opened, then its name and directory go at once:
    // from here on it lives only as long as the reply that sends it.
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(util::fsError("open", path, errno));
    dir->remove();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::fsError("stat", path, errno));
    return ExportFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace handlers
