#pragma once
// Cell text as a spreadsheet user sees it: the reader's canonical number
// text, the built-in format table and the number-format renderer.
//
// Thread-safety: every function here may be called from any thread; a
// NumberFormat is immutable and may be shared (copies share the parsed
// code). Nothing here fails: text a format cannot render is returned as it
// came. Returned views of built-in codes point at static storage.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace xlsx {

// The text of a numeric cell value. The shortest plain decimal form that
// reads back as the same double is used when it has at most 15 characters
// besides its decimal point; otherwise the value is rounded to 15 significant
// digits (trailing zeros dropped) and written in exponent form ("1.23E+15",
// "1E-05": capital E, sign, at least two exponent digits) when the decimal
// exponent is below -4 or at least 15, in plain form otherwise.
std::string numberText(double value);

// Reads text as a decimal number the way numeric cells are read (optional
// sign, digits, optional fraction and exponent; no spaces, no hex, no
// inf/nan). Empty when the text is not such a number.
std::optional<double> parseDecimal(std::string_view text);

// The format code of a built-in number format id, or empty when the id has
// no built-in entry.
std::optional<std::string_view> builtinNumberFormat(int id);

namespace detail {
struct FormatCode;
}

// A number format code parsed once, to render many cells. Parsing never
// fails: parts of a code that mean nothing are shown as written or dropped.
class NumberFormat {
public:
    static NumberFormat parse(std::string_view code);

    // Same contract as renderNumberFormat below.
    std::string render(std::string_view cellText, bool date1904) const;

    // True when every cell comes out unchanged (an empty code or General),
    // so a caller may skip rendering.
    bool isGeneral() const;

private:
    std::shared_ptr<const detail::FormatCode> code_;
};

// Renders a cell's text under a number format code. Text that reads as a
// number goes through the numeric sections; other text only through a text
// section (one holding "@"), and is otherwise returned unchanged. A format
// whose chosen section is General returns the text unchanged. date1904
// selects the workbook's 1904 date system for date and time codes.
// Each thread keeps the last few codes it parsed, so repeated codes are
// parsed once.
//
// Where the code leaves room, the text is what a spreadsheet shows in a
// cell of no particular width: "_x" leaves one space, "*x" fills nothing;
// '?' pads with spaces, also a fraction's denominator (on the right) and
// the blanked fraction of a whole number ("# ?/?": 3 -> "3    ", 0.5 ->
// " 1/2"); digits are rounded half away from zero from the value's 15
// significant digits; a value that has no date (negative, or past
// 9999-12-31) under a date or time code, and a value that no conditional
// section takes, keep their text; an empty text stays empty.
std::string renderNumberFormat(std::string_view cellText, std::string_view formatCode, bool date1904);

}  // namespace xlsx
