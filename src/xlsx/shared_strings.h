#pragma once
// The workbook's shared-string table, held compactly: every text in one
// buffer and one offset per entry, so an entry costs its text and four
// bytes, whatever its XML looked like.
//
// Thread-safety: immutable once read; any number of threads may read it.
// Views it hands out live as long as the table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "xlsx/archive.h"

namespace xlsx {

class SharedStrings {
public:
    // Entries a table may hold: 4,194,304 (16 MiB of offsets). An empty
    // "<si/>" is five bytes of XML, so the count needs its own bound.
    static constexpr std::size_t kMaxCount = std::size_t{1} << 22;
    // Text bytes a table may hold in all: 64 MiB.
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    std::size_t size() const { return ends_.size(); }
    // Text bytes held (over-long entries hold none).
    std::size_t textBytes() const { return text_.size(); }

    // The text of entry i (i < size()), or empty when the entry is longer
    // than a cell may be (kMaxCellCharacters): such an entry is remembered,
    // not kept, and a cell that uses it makes its sheet unreadable.
    std::optional<std::string_view> at(std::size_t i) const;

    // For the reader: append an entry; false past kMaxCount or kMaxBytes.
    bool add(std::string_view text);
    bool addOverlong();
    void reserve(std::size_t count) { ends_.reserve(count); }

private:
    static constexpr std::uint32_t kOverlong = std::uint32_t{1} << 31;  // flag on an entry's end offset
    std::string text_;
    std::vector<std::uint32_t> ends_;  // end of each entry's text in text_
};

// Reads the table: one entry per <si>, its rich-text runs joined, phonetic
// runs left out, escapes decoded. Fails when the part cannot be read, is not
// well-formed, or holds more entries or text than SharedStrings allows.
util::Result<SharedStrings> readSharedStrings(const Archive& archive, std::uint64_t index);

}  // namespace xlsx
