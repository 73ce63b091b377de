#pragma once
// A workbook opened for reading rows as text: the narrow interface the
// import uses. Open it from the uploaded bytes or from a file, list its
// sheets, read a sheet's rows, close it (or let it go out of scope).
//
// Thread-safety: one thread at a time per workbook, reads included (the
// archive has one read position); different workbooks are independent.
// Lifetime: the workbook owns its archive and tables; the cells a visitor
// sees are valid only during that call. Errors: failures are values with a
// message for the log; none of them leaves the workbook half open.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "xlsx/sheet_reader.h"

namespace xlsx {

struct SheetEntry {
    std::string name;
    std::string relationshipId;
    std::string state;  // "visible", "hidden" or "veryHidden" as stored ("" when absent)
};

class Workbook {
public:
    // Opening fails when the data begins with the OLE compound-file
    // signature (an encrypted workbook), is not a ZIP archive, declares more
    // than kMaxTotalSize uncompressed bytes in all, has no workbook part, or
    // when the workbook, its relationships, styles, theme, calculation chain
    // or shared strings are present but unreadable or not well-formed, or
    // when the shared strings pass their bounds (SharedStrings). The
    // other entries that are not sheets are read through once to find
    // corrupt data. openMemory does not copy: bytes must outlive the workbook.
    static util::Result<Workbook> openMemory(std::string_view bytes);
    // The same for bytes the workbook then owns (a temporary, say).
    static util::Result<Workbook> openMemory(std::string&& bytes);
    static util::Result<Workbook> openFile(const std::string& path);
    // The workbook held in length bytes of an open file from offset on (an
    // upload inside a spooled request body). fd stays the caller's and need
    // not outlive the workbook; meanwhile the caller reads fd with pread
    // only (the workbook moves its file position) and leaves those bytes.
    static util::Result<Workbook> openFileRange(int fd, std::uint64_t offset, std::uint64_t length);

    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    ~Workbook();

    // Sheets in workbook order: worksheets, chart sheets, hidden ones alike.
    const std::vector<SheetEntry>& sheets() const;
    bool date1904() const;

    // Streams the rows of sheets()[sheet] (see readSheetRows for the rules,
    // the cell length limit and the text budget among them).
    // Fails when the sheet's name breaks the naming rules (empty, over 31
    // characters, an apostrophe first or last, any of : \ / ? * [ ]), when
    // its part is missing, or when the part cannot be read.
    util::Status forEachRow(std::size_t sheet, const RowVisitor& visit, const ReadOptions& options = {}) const;
    // The same rows collected.
    util::Result<std::vector<std::vector<std::string>>> readRows(std::size_t sheet,
                                                                 const ReadOptions& options = {}) const;

    // Releases the archive. Reading afterwards fails; closing twice is harmless.
    void close();

    // 1000 times 16 MiB.
    static constexpr std::uint64_t kMaxTotalSize = 16'777'216'000ull;

private:
    struct State;
    explicit Workbook(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The naming rules a sheet must meet to be read.
bool validSheetName(std::string_view name);

}  // namespace xlsx
