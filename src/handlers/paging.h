#pragma once
// Page arithmetic for the list reply, exact in signed 64-bit with no overflow.
#include <cstdint>
#include <optional>
#include <string_view>

namespace handlers {

// A decimal integer: at most one leading sign, one or more ASCII digits,
// nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

// The value of a page parameter: the parsed number when it is at least 1,
// otherwise (absent, empty, malformed, out of range, zero or negative) the default.
std::int64_t pageParameter(std::optional<std::string_view> value, std::int64_t fallback);

struct PageWindow {
    std::int64_t start = 0;  // first position on the page
    std::int64_t end = 0;    // one past the last; start == end for an empty page
    std::int64_t totalPages = 0;
};

// The position of a page's first record, (page - 1) * pageSize, or the
// largest 64-bit number when that is larger. page and pageSize are at least 1.
std::int64_t pageOffset(std::int64_t page, std::int64_t pageSize);

// page and pageSize are at least 1; total is at least 0.
PageWindow pageWindow(std::int64_t total, std::int64_t page, std::int64_t pageSize);

}  // namespace handlers
