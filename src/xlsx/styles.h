#pragma once
// What the reader needs of the style part: each cell style's number format.
// Immutable once read, so one table may be read from several threads; the
// formats formatFor hands out live as long as the table.
#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"
#include "xlsx/archive.h"
#include "xlsx/number_format.h"

namespace xlsx {

class CellFormats {
public:
    // No styles: every cell keeps its text.
    CellFormats() = default;

    // Reads <numFmts> and <cellXfs>. A style's format is the workbook's own
    // code for its numFmtId when there is one, else the built-in code;
    // General and unknown ids leave text unchanged. Fails when the part
    // cannot be read from the archive or is not well-formed XML; the
    // message names the part.
    static util::Result<CellFormats> read(const Archive& archive, std::uint64_t index);

    // The parsed format for a cell's style index, or null when the text
    // stays as it is (index 0, past the table, General, unknown id).
    const NumberFormat* formatFor(std::size_t styleIndex) const {
        if (styleIndex == 0 || styleIndex >= styleFormat_.size()) return nullptr;
        int slot = styleFormat_[styleIndex];
        return slot < 0 ? nullptr : &codes_[static_cast<std::size_t>(slot)];
    }

    std::size_t styleCount() const { return styleFormat_.size(); }

private:
    friend class StylesHandler;
    std::vector<NumberFormat> codes_;  // distinct formats in use, parsed once
    std::vector<int> styleFormat_;    // per cell style: slot in codes_, or -1
};

}  // namespace xlsx
