#pragma once
// Pieces of cell text that depend on how the workbook stores a value.
#include <optional>
#include <string>
#include <string_view>

namespace xlsx {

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
