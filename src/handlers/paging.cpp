/*
 * Turns page parameters from text into numbers, and numbers into zero-based record positions with
 * exclusive ends. Products are checked by division first, so no step overflows. The divisions rely
 * on a pageSize of at least 1, which pageParameter gives only if its fallback is.
 */
#include "handlers/paging.h"

#include <limits>

namespace handlers {

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Division truncates toward zero, so at -922337203685477580 a further 8 still fits and
        // gives kMin, while a 9 is refused.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // Without a minus sign this magnitude is one above the largest value, and negating it would
    // overflow.
    if (value == kMin) return std::nullopt;
    return -value;
}

std::int64_t pageParameter(std::optional<std::string_view> value, std::int64_t fallback) {
    if (!value || value->empty()) return fallback;
    auto parsed = parseDecimalInt64(*value);
    if (!parsed || *parsed < 1) return fallback;
    return *parsed;
}

std::int64_t pageOffset(std::int64_t page, std::int64_t pageSize) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t pagesBefore = page - 1;
    return pagesBefore > kMax / pageSize ? kMax : pagesBefore * pageSize;
}

PageWindow pageWindow(std::int64_t total, std::int64_t page, std::int64_t pageSize) {
    PageWindow window;
    // Rounds up without adding to total: 41 records at 20 a page give 40 / 20 + 1 = 3.
    window.totalPages = total == 0 ? 0 : (total - 1) / pageSize + 1;
    // start = (page - 1) * pageSize; when that product leaves the 64-bit
    // range it is certainly past the last record.
    std::int64_t pagesBefore = page - 1;
    if (pagesBefore > 0 && pagesBefore > (total - 1) / pageSize) {
        window.start = window.end = total;
        return window;
    }
    window.start = pagesBefore * pageSize;
    // Reached only by page 1 of an empty list.
    if (window.start >= total) {
        window.start = window.end = total;
        return window;
    }
    std::int64_t left = total - window.start;
    window.end = window.start + (pageSize < left ? pageSize : left);
    return window;
}

}  // namespace handlers
