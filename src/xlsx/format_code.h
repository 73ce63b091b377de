#pragma once
// The parsed form of a number format code: up to four sections, each a list
// of tokens with the layout facts the renderer needs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx::detail {

enum class Tok : std::uint8_t {
    Literal,           // text shown as is
    Digit,             // ch is '0', '#' or '?'; role says where it belongs
    Point,             // the decimal point of a number
    Percent,           // shows '%' (the value was scaled at parse time)
    Exponent,          // ch is 'E' or 'e'; plus when the sign is always shown
    Slash,             // the bar of a fraction
    FixedDenominator,  // value: the denominator written in the code
    Text,              // '@': the cell's text
    General,
    Year,
    Month,
    Day,
    Hour,
    Minute,
    Second,
    ElapsedHours,
    ElapsedMinutes,
    ElapsedSeconds,
    SubSecond,  // count: digits of the fraction of a second
    AmPm,       // text: "AM/PM" or "A/P" as written, in its letter case
    Nothing,    // consumed by the layout (grouping or scaling commas)
};

enum class Role : std::uint8_t { None, Integer, Fraction, Exponent, Numerator, Denominator };

struct Token {
    Tok kind = Tok::Literal;
    Role role = Role::None;
    char ch = 0;
    bool plus = false;
    int count = 0;        // letter count of date parts, digits of SubSecond
    long long value = 0;  // FixedDenominator
    std::string text;     // Literal text, or the token as written
};

enum class SectionKind : std::uint8_t { Number, Fraction, Date, Text, General };

struct Condition {
    enum class Op : std::uint8_t { None, Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual };
    Op op = Op::None;
    double operand = 0;
    bool holds(double v) const;
    // True when it admits no value above zero: such a section shows
    // negatives without their sign.
    bool onlyNegatives() const;
};

struct Section {
    SectionKind kind = SectionKind::Number;
    std::vector<Token> tokens;
    Condition condition;
    bool hasText = false;  // holds '@'
    // Numbers and fractions.
    int integerDigits = 0;
    int fractionDigits = 0;
    int exponentDigits = 0;
    bool grouping = false;
    bool scientific = false;
    int shift = 0;  // powers of ten: +2 per percent, -3 per scaling comma
    // Fractions.
    int numeratorDigits = 0;
    int denominatorDigits = 0;
    long long fixedDenominator = 0;
    std::size_t numeratorBegin = 0;  // token range blanked for whole numbers
    std::size_t denominatorEnd = 0;
    // Dates and times.
    bool twelveHour = false;
    int subSecondDigits = 0;  // precision the time is rounded to (0 to 3)
};

struct FormatCode {
    std::vector<Section> sections;
    bool general = false;  // every cell stays unchanged
};

FormatCode parseFormatCode(std::string_view code);

}  // namespace xlsx::detail
