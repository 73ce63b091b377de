/*
 * Parses row numbers and cell references strictly, giving nullopt for anything outside the sheet's
 * limits.
 */
#include "xlsx/cell_ref.h"

namespace xlsx {

std::optional<std::uint32_t> parseRowNumber(std::string_view text) {
    // Seven digits are enough for kMaxRows and keep n far from overflow.
    if (text.empty() || text.size() > 7) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n == 0 || n > kMaxRows) return std::nullopt;
    return n;
}

std::optional<std::uint32_t> parseCellColumn(std::string_view ref) {
    std::uint32_t column = 0;
    std::size_t i = 0;
    // A fourth letter is read only so that i > 3 can reject it.
    for (; i < ref.size() && i < 4; ++i) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        // Base 26 with digits 1 to 26: XFD is (24 * 26 + 6) * 26 + 4 = 16384.
        column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    }
    if (i == 0 || i > 3 || column > kMaxColumns) return std::nullopt;
    if (!parseRowNumber(ref.substr(i))) return std::nullopt;
    return column;
}

}  // namespace xlsx
