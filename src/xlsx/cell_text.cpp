/*
 * Measures cell text in UTF-16 units, decodes _xHHHH_ escapes inside it and turns ISO 8601 dates
 * and times into the serial day numbers of a sheet. The three jobs share no state. Escapes go
 * through escapeAt, which recognises one, and decodeEscapes, which joins surrogate pairs and
 * rewrites the string. Dates go through a Scanner that timeOfDay and zone advance in turn, so the
 * calls must follow the order of the text, and done confirms at the end that nothing is left over.
 */
#include "xlsx/cell_text.h"

#include <cstdint>

#include "util/ascii.h"
#include "util/civil_date.h"
#include "util/utf8.h"

namespace xlsx {

namespace {

// The UTF-16 code of an escape starting at text[i], or -1.
long escapeAt(const std::string& text, std::size_t i) {
    // An escape is seven characters, _xHHHH_; the length test comes first, so an i at the end of
    // the text gives -1 as well.
    if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return -1;
    long code = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = util::hexDigitValue(text[k]);
        if (h < 0) return -1;
        code = code * 16 + h;
    }
    return code;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(util::putUTF8(bytes, cp) - bytes));
}

using util::daysFromCivil;

// A cursor over the text. take and digits move it only when they match, so an optional part can be
// tried and passed over.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    // Exactly n digits.
    bool digits(std::size_t n, int& value) {
        if (i_ + n > s_.size()) return false;
        value = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s_[i_ + k];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        i_ += n;
        return true;
    }
    // A fraction after a decimal point: one or more digits.
    bool fraction(double& value) {
        double scale = 0.1;
        value = 0;
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            value += (s_[i_] - '0') * scale;
            scale /= 10;
            ++i_;
        }
        return i_ > start;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// "HH:MM[:SS[.fff]]" as a fraction of a day (24:00:00 allowed).
bool timeOfDay(Scanner& in, double& dayFraction) {
    int h = 0, m = 0, s = 0;
    double frac = 0;
    if (!in.digits(2, h) || !in.take(':') || !in.digits(2, m)) return false;
    if (in.take(':')) {
        if (!in.digits(2, s)) return false;
        if (in.take('.') && !in.fraction(frac)) return false;
    }
    // 24:00:00 yields 1.0, which with a date lands on midnight of the next day.
    if (h > 24 || m > 59 || s > 59 || (h == 24 && (m != 0 || s != 0 || frac != 0))) return false;
    dayFraction = (h * 3600.0 + m * 60.0 + s + frac) / 86400.0;
    return true;
}

// Checks an optional zone and moves past it. Its offset is dropped: 12:00+02:00 still gives 0.5,
// the time as written.
bool zone(Scanner& in) {
    if (in.take('Z')) return true;
    if (in.take('+') || in.take('-')) {
        int h = 0, m = 0;
        if (!in.digits(2, h)) return false;
        in.take(':');
        if (!in.digits(2, m)) return false;
        return h <= 23 && m <= 59;
    }
    return true;
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a character
        if (c >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
    }
    return units;
}

bool fitsInCell(std::string_view utf8) {
    // Every code unit takes at least one byte, so short texts need no count.
    return utf8.size() <= kMaxCellCharacters || utf16Length(utf8) <= kMaxCellCharacters;
}

void decodeEscapes(std::string& text) {
    std::size_t first = text.find("_x");
    if (first == std::string::npos) return;
    std::string out(text, 0, first);
    std::size_t i = first;
    // Each escape is decoded once and its result is not scanned again: _x005F_x0041_ becomes the
    // literal text _x0041_, since 5F is the underscore.
    while (i < text.size()) {
        long code = text[i] == '_' ? escapeAt(text, i) : -1;
        if (code < 0) {
            out.push_back(text[i++]);
            continue;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            long low = escapeAt(text, i + 7);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // _xD83D__xDE00_ gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; both escapes, 14
                // characters, are consumed.
                appendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(code) - 0xD800) << 10) +
                                    (static_cast<std::uint32_t>(low) - 0xDC00));
                i += 14;
                continue;
            }
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            // A lone surrogate has no valid UTF-8 form, so its escape stays as text.
            out.append(text, i, 7);
        } else {
            appendUtf8(out, static_cast<std::uint32_t>(code));
        }
        i += 7;
    }
    text.swap(out);
}

std::optional<double> isoDateSerial(std::string_view text, bool date1904) {
    Scanner in(text);
    double dayFraction = 0;
    // A colon in third place means a bare time such as 08:30, since a date has its third year
    // digit there.
    if (text.size() >= 3 && text[2] == ':') {
        if (!timeOfDay(in, dayFraction) || !zone(in) || !in.done()) return std::nullopt;
        return dayFraction;
    }
    if (in.take('T')) {
        if (!timeOfDay(in, dayFraction) || !zone(in) || !in.done()) return std::nullopt;
        return dayFraction;
    }
    int y = 0, m = 0, d = 0;
    if (!in.digits(4, y) || !in.take('-') || !in.digits(2, m) || !in.take('-') || !in.digits(2, d)) return std::nullopt;
    if (m < 1 || m > 12 || d < 1 || static_cast<unsigned>(d) > util::daysInMonth(static_cast<unsigned>(m), y)) {
        return std::nullopt;
    }
    if (in.take('T') || in.take(' ')) {
        if (!timeOfDay(in, dayFraction)) return std::nullopt;
    }
    // A zone is accepted after a bare date too.
    if (!zone(in) || !in.done()) return std::nullopt;
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    std::int64_t serial;
    if (date1904) {
        serial = days - daysFromCivil(1904, 1, 1);
    } else {
        // The 1900 system counts a 29 February 1900 that never was, so days
        // before March 1900 are one lower than a plain count from 1899-12-30.
        serial = days - daysFromCivil(1899, 12, 30);
        // 1900-01-01 is 2 days after 1899-12-30 and becomes 1; 1900-02-28 becomes 59 and
        // 1900-03-01 stays 61, so no real date gets 60.
        if (days < daysFromCivil(1900, 3, 1)) serial -= 1;
    }
    return static_cast<double>(serial) + dayFraction;
}

}  // namespace xlsx
