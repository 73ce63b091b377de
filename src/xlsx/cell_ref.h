#pragma once
// Row numbers and cell references of a worksheet, within the format's own
// limits (rows 1 to 1,048,576, columns A to XFD).
#include <cstdint>
#include <optional>
#include <string_view>

namespace xlsx {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;

// A row number: decimal digits only, 1 to kMaxRows.
std::optional<std::uint32_t> parseRowNumber(std::string_view text);

// The 1-based column of a cell reference such as "B7": one to three letters
// (either case) naming a column up to XFD, then a row number.
std::optional<std::uint32_t> parseCellColumn(std::string_view ref);

}  // namespace xlsx
