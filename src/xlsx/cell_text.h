#pragma once
// Pieces of cell text that depend on how the workbook stores a value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace xlsx {

// The most characters a cell may hold: the spreadsheet program's own limit,
// counted as it counts them, in UTF-16 code units (a character outside the
// Basic Multilingual Plane counts two). No real workbook holds a longer
// cell, so one that does is refused as unreadable.
inline constexpr std::size_t kMaxCellCharacters = 32767;
// Stored text longer than this (before "_xHHHH_" escapes are decoded, the
// longest spelling of one code unit) cannot fit in a cell, so readers stop
// collecting it there.
inline constexpr std::size_t kMaxCellSourceBytes = 7 * kMaxCellCharacters;

// UTF-16 code units of UTF-8 text (a four-byte sequence counts two).
std::size_t utf16Length(std::string_view utf8);
// Whether the text is at most kMaxCellCharacters long.
bool fitsInCell(std::string_view utf8);

// Turns every "_xHHHH_" escape (four hexadecimal digits, either case) into
// the character with that UTF-16 code, written as UTF-8; a high and a low
// surrogate escape in a row form one character. An escape of a lone
// surrogate stays as written. "_x005F_" stands for "_", so "_x005F_x0041_"
// reads "_x0041_". Works in place.
void decodeEscapes(std::string& text);

// The serial day number of an ISO 8601 date, date and time, or time of day
// ("2024-03-01", "2024-03-01T12:30:00.5Z", "12:30:00"), counted in the 1900
// date system (with its 1900-02-29) or the 1904 one. Empty when the text is
// no such date; a zone designator is accepted and the clock time kept.
std::optional<double> isoDateSerial(std::string_view text, bool date1904);

}  // namespace xlsx
