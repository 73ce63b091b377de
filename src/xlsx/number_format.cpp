// Rendering of cell text under a parsed number format, and the built-in
// format table.
#include "xlsx/number_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "xlsx/format_code.h"
#include "xlsx/serial_date.h"

namespace xlsx {

using detail::Role;
using detail::Section;
using detail::SectionKind;
using detail::Tok;
using detail::Token;

std::optional<std::string_view> builtinNumberFormat(int id) {
    switch (id) {
        case 0: return "general";
        case 1: return "0";
        case 2: return "0.00";
        case 3: return "#,##0";
        case 4: return "#,##0.00";
        case 9: return "0%";
        case 10: return "0.00%";
        case 11: return "0.00E+00";
        case 12: return "# ?/?";
        case 13: return "# ?\?/?\?";  // \? keeps "??/" from reading as a trigraph
        case 14: return "mm-dd-yy";
        case 15: return "d-mmm-yy";
        case 16: return "d-mmm";
        case 17: return "mmm-yy";
        case 18: return "h:mm AM/PM";
        case 19: return "h:mm:ss AM/PM";
        case 20: return "hh:mm";
        case 21: return "hh:mm:ss";
        case 22: return "m/d/yy hh:mm";
        case 37: return "#,##0 ;(#,##0)";
        case 38: return "#,##0 ;[red](#,##0)";
        case 39: return "#,##0.00 ;(#,##0.00)";
        case 40: return "#,##0.00 ;[red](#,##0.00)";
        case 41: return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
        case 42: return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
        case 43: return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
        case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
        case 45: return "mm:ss";
        case 46: return "[h]:mm:ss";
        case 47: return "mm:ss.0";
        case 48: return "##0.0E+0";
        case 49: return "@";
        default: return std::nullopt;
    }
}

namespace {

// A non-negative value as decimal digits: 0.d1d2d3... times 10^point. The
// digits are those of the value rounded to 15 significant digits, so that
// rounding for display works on the decimal a user sees (2.675 shows as
// 2.68 with two decimals, although the double is slightly below 2.675).
struct Decimal {
    char digits[24];
    int len = 0;  // 0 for zero
    int point = 0;

    static Decimal of(double v) {
        Decimal d;
        if (!(v > 0) || !std::isfinite(v)) return d;
        char buf[48];
        // The shortest form is cheaper and the same whenever it has at most
        // 15 digits, as every canonical cell text does.
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        if (std::find(buf, r.ptr, 'e') - buf > 16)
            r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
        const char* p = buf;
        for (; p != r.ptr && *p != 'e'; ++p)
            if (*p != '.') d.digits[d.len++] = *p;
        int exp = 0;
        if (p != r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
        d.point = exp + 1;
        d.trim();
        return d;
    }

    void trim() {
        while (len > 0 && digits[len - 1] == '0') --len;
        if (len == 0) point = 0;
    }

    // Rounds half away from zero to the given number of fraction digits.
    void round(int fractionDigits) {
        long long keep = static_cast<long long>(point) + fractionDigits;
        if (keep >= len) return;
        if (keep < 0) {
            len = 0;
            point = 0;
            return;
        }
        bool up = digits[keep] >= '5';
        len = static_cast<int>(keep);
        if (up) {
            int i = len - 1;
            while (i >= 0 && digits[i] == '9') --i;
            if (i < 0) {
                digits[0] = '1';
                len = 1;
                ++point;
            } else {
                ++digits[i];
                len = i + 1;
            }
        }
        trim();
    }

    // Truncates to the whole part.
    void truncate() {
        if (point <= 0) {
            len = 0;
            point = 0;
        } else if (point < len) {
            len = point;
            trim();
        }
    }

    bool zero() const { return len == 0; }

    std::string integerDigits() const {
        std::string s;
        if (point <= 0) return s;
        s.reserve(static_cast<std::size_t>(point));
        for (int i = 0; i < point; ++i) s += i < len ? digits[i] : '0';
        return s;
    }

    char fractionDigit(int j) const {
        long long idx = static_cast<long long>(point) + j;
        return idx >= 0 && idx < len ? digits[idx] : '0';
    }
};

void appendPadded(std::string& out, long long v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) out += '0';
    out.append(buf, r.ptr);
}

// Writes digits right-aligned into a run of placeholders: digits beyond the
// run go in front of its first placeholder; placeholders without a digit
// show '0', a space for '?', nothing for '#'. With grouping a comma follows
// every digit that has a multiple of three digits after it.
class RightAligned {
public:
    RightAligned(std::string digits, int placeholders, bool grouping)
        : digits_(std::move(digits)), count_(placeholders), grouping_(grouping) {}

    void emit(std::string& out, char placeholder) {
        int len = static_cast<int>(digits_.size());
        if (index_ == 0 && len > count_)
            for (int j = 0; j < len - count_; ++j) put(out, digits_[j], len - 1 - j);
        int idx = len - count_ + index_;
        int fromRight = count_ - 1 - index_;
        if (idx >= 0)
            put(out, digits_[idx], fromRight);
        else if (placeholder == '0')
            put(out, '0', fromRight);
        else if (placeholder == '?')
            out += grouping_ && fromRight > 0 && fromRight % 3 == 0 ? "  " : " ";
        ++index_;
    }

    // All digits at once, for a number whose code has no placeholder there.
    void emitAll(std::string& out) {
        int len = static_cast<int>(digits_.size());
        for (int j = 0; j < len; ++j) put(out, digits_[j], len - 1 - j);
    }

private:
    void put(std::string& out, char c, int fromRight) {
        out += c;
        if (grouping_ && fromRight > 0 && fromRight % 3 == 0) out += ',';
    }

    std::string digits_;
    int count_;
    bool grouping_;
    int index_ = 0;
};

void renderNumber(const Section& s, double v, std::string_view cellText, std::string& out) {
    Decimal d = Decimal::of(v);
    if (!d.zero()) d.point += s.shift;
    long long exponent = 0;
    if (s.scientific) {
        int perStep = std::max(1, s.integerDigits);
        if (!d.zero()) {
            long long e10 = d.point - 1;
            long long q = e10 >= 0 ? e10 / perStep : -((-e10 + perStep - 1) / perStep);
            exponent = q * perStep;
            d.point = static_cast<int>(d.point - exponent);
            d.round(s.fractionDigits);
            if (d.point > perStep) {
                d.point -= perStep;
                exponent += perStep;
            }
        }
    } else {
        d.round(s.fractionDigits);
    }
    RightAligned integer(d.integerDigits(), s.integerDigits, s.grouping);
    int lastFraction = -1;
    for (int j = s.fractionDigits - 1; j >= 0; --j)
        if (d.fractionDigit(j) != '0') {
            lastFraction = j;
            break;
        }
    RightAligned exp(std::to_string(exponent < 0 ? -exponent : exponent), s.exponentDigits, false);
    bool integerShown = s.integerDigits > 0;
    int fractionIndex = 0;
    for (const Token& t : s.tokens) {
        switch (t.kind) {
            case Tok::Literal:
                out += t.text;
                break;
            case Tok::Digit:
                if (t.role == Role::Integer) {
                    integer.emit(out, t.ch);
                } else if (t.role == Role::Fraction) {
                    if (fractionIndex <= lastFraction)
                        out += d.fractionDigit(fractionIndex);
                    else if (t.ch == '0')
                        out += '0';
                    else if (t.ch == '?')
                        out += ' ';
                    ++fractionIndex;
                } else {
                    exp.emit(out, t.ch);
                }
                break;
            case Tok::Point:
                if (!integerShown) {
                    integer.emitAll(out);
                    integerShown = true;
                }
                out += '.';
                break;
            case Tok::Exponent:
                if (!integerShown) {
                    integer.emitAll(out);
                    integerShown = true;
                }
                out += t.ch;
                if (exponent < 0)
                    out += '-';
                else if (t.plus)
                    out += '+';
                break;
            case Tok::Percent:
                out += '%';
                break;
            case Tok::Text:
                out += cellText;
                break;
            default:
                break;
        }
    }
}

// Best approximation p/q of x in [0, 1) with q at most maxDen, from the
// continued fraction of x and the last semiconvergent.
std::pair<long long, long long> bestFraction(double x, long long maxDen) {
    long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double y = x;
    for (int iter = 0; iter < 64; ++iter) {
        double a = std::floor(y);
        if (!(a < 1e15)) break;
        auto ai = static_cast<long long>(a);
        if (q1 != 0 && ai > (maxDen - q0) / q1) {
            long long k = (maxDen - q0) / q1;
            long long ps = p0 + k * p1, qs = q0 + k * q1;
            if (qs > 0 && std::fabs(x - static_cast<double>(ps) / qs) < std::fabs(x - static_cast<double>(p1) / q1))
                return {ps, qs};
            return {p1, q1};
        }
        long long p2 = p0 + ai * p1, q2 = q0 + ai * q1;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        double r = y - a;
        if (r < 1e-12) break;
        y = 1 / r;
    }
    if (q1 == 0) return {0, 1};
    return {p1, q1};
}

void renderFraction(const Section& s, double v, std::string_view cellText, std::string& out) {
    if (s.shift != 0) v *= std::pow(10.0, s.shift);
    if (!std::isfinite(v)) v = 0;
    // The 15-digit value, as for every other number.
    double rounded = 0;
    {
        char buf[48];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
        std::from_chars(buf, r.ptr, rounded);
    }
    Decimal whole = Decimal::of(rounded);
    whole.truncate();
    double frac = rounded - std::floor(rounded);
    if (rounded >= 1e15) frac = 0;  // beyond the digits a double holds
    long long num = 0, den = 1;
    if (s.fixedDenominator > 0) {
        den = s.fixedDenominator;
        num = std::llround(frac * static_cast<double>(den));
    } else {
        int digits = std::clamp(s.denominatorDigits, 1, 9);
        long long maxDen = 1;
        for (int i = 0; i < digits; ++i) maxDen *= 10;
        std::tie(num, den) = bestFraction(frac, maxDen - 1);
    }
    bool hasWhole = s.integerDigits > 0;
    if (num >= den) {  // the fraction rounded up to one
        num -= den;
        Decimal one = Decimal::of(std::floor(rounded) + 1);
        whole = one;
        whole.truncate();
    }
    std::string wholeDigits = whole.integerDigits();
    std::string numDigits;
    if (hasWhole) {
        numDigits = std::to_string(num);
        if (wholeDigits.empty() && num == 0) wholeDigits.assign(1, '0');
    } else if (wholeDigits.size() + std::to_string(den).size() < 18) {
        numDigits = std::to_string(std::stoll(wholeDigits.empty() ? "0" : wholeDigits) * den + num);
    } else {
        // A numerator past 64 bits: the whole digits stand in front of the
        // denominator's zeros.
        Decimal big = Decimal::of(rounded * static_cast<double>(den));
        big.truncate();
        numDigits = big.integerDigits();
        if (numDigits.empty()) numDigits = "0";
    }
    bool blank = hasWhole && num == 0;
    RightAligned integer(wholeDigits, s.integerDigits, s.grouping);
    RightAligned numerator(numDigits, s.numeratorDigits, false);
    std::string denDigits = std::to_string(den);
    int denIndex = 0;
    for (std::size_t i = 0; i < s.tokens.size(); ++i) {
        const Token& t = s.tokens[i];
        std::size_t mark = out.size();
        switch (t.kind) {
            case Tok::Literal:
                out += t.text;
                break;
            case Tok::Digit:
                if (t.role == Role::Integer) {
                    integer.emit(out, t.ch);
                } else if (t.role == Role::Numerator) {
                    numerator.emit(out, t.ch);
                } else if (t.role == Role::Denominator) {
                    if (denIndex == 0)
                        out += denDigits;
                    else if (denIndex >= static_cast<int>(denDigits.size())) {
                        if (t.ch == '0')
                            out += '0';
                        else if (t.ch == '?')
                            out += ' ';
                    }
                    ++denIndex;
                }
                break;
            case Tok::Slash:
                out += '/';
                break;
            case Tok::FixedDenominator:
                out += '/';
                out += denDigits;
                break;
            case Tok::Percent:
                out += '%';
                break;
            case Tok::Text:
                out += cellText;
                break;
            default:
                break;
        }
        // A whole number shows blanks where the fraction would stand.
        if (blank && i >= s.numeratorBegin && i < s.denominatorEnd) {
            std::size_t chars = 0;
            for (std::size_t k = mark; k < out.size(); ++k)
                if ((static_cast<unsigned char>(out[k]) & 0xC0) != 0x80) ++chars;
            out.resize(mark);
            out.append(chars, ' ');
        }
    }
}

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                  "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kDays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// False when the value has no date to show (negative or past year 9999).
bool renderDate(const Section& s, double v, bool date1904, std::string& out) {
    long long last = date1904 ? detail::kLastSerial1904 : detail::kLastSerial1900;
    if (!(v >= 0) || !(v < static_cast<double>(last + 1))) return false;
    long long scale = 1;
    for (int i = 0; i < s.subSecondDigits; ++i) scale *= 10;
    auto days = static_cast<long long>(std::floor(v));
    double frac = v - static_cast<double>(days);
    long long perDay = 86400 * scale;
    // Time rounds to the finest unit shown, carrying into the day.
    long long units = std::llround(frac * static_cast<double>(perDay));
    if (units >= perDay) {
        units -= perDay;
        ++days;
    }
    detail::CivilDate date = detail::serialToDate(days, date1904);
    long long secs = units / scale, sub = units % scale;
    long long hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
    bool pm = hour >= 12;
    for (const Token& t : s.tokens) {
        switch (t.kind) {
            case Tok::Literal:
                out += t.text;
                break;
            case Tok::Year:
                if (t.count <= 2)
                    appendPadded(out, date.year % 100, 2);
                else
                    appendPadded(out, date.year, 4);
                break;
            case Tok::Month:
                if (t.count <= 2)
                    appendPadded(out, date.month, t.count);
                else if (t.count == 3)
                    out.append(kMonths[date.month - 1], 3);
                else if (t.count == 5)
                    out += kMonths[date.month - 1][0];
                else
                    out += kMonths[date.month - 1];
                break;
            case Tok::Day:
                if (t.count <= 2)
                    appendPadded(out, date.day, t.count);
                else if (t.count == 3)
                    out.append(kDays[date.weekday], 3);
                else
                    out += kDays[date.weekday];
                break;
            case Tok::Hour: {
                long long h = hour;
                if (s.twelveHour) {
                    h %= 12;
                    if (h == 0) h = 12;
                }
                appendPadded(out, h, std::min(t.count, 2));
                break;
            }
            case Tok::Minute:
                appendPadded(out, minute, std::min(t.count, 2));
                break;
            case Tok::Second:
                appendPadded(out, second, std::min(t.count, 2));
                break;
            case Tok::ElapsedHours:
                appendPadded(out, days * 24 + hour, t.count);
                break;
            case Tok::ElapsedMinutes:
                appendPadded(out, days * 1440 + secs / 60, t.count);
                break;
            case Tok::ElapsedSeconds:
                appendPadded(out, days * 86400 + secs, t.count);
                break;
            case Tok::SubSecond: {
                out += '.';
                std::string digits;
                appendPadded(digits, sub, s.subSecondDigits);
                for (int k = 0; k < t.count; ++k) out += k < static_cast<int>(digits.size()) ? digits[k] : '0';
                break;
            }
            case Tok::AmPm:
                if (t.text.size() == 5)
                    out += pm ? t.text.substr(3, 2) : t.text.substr(0, 2);
                else
                    out += pm ? t.text[2] : t.text[0];
                break;
            default:
                break;
        }
    }
    return true;
}

void renderText(const Section& s, std::string_view text, std::string& out) {
    for (const Token& t : s.tokens) {
        if (t.kind == Tok::Text)
            out += text;
        else if (t.kind != Tok::Nothing)
            out += t.text;
    }
}

}  // namespace

NumberFormat NumberFormat::parse(std::string_view code) {
    NumberFormat f;
    f.code_ = std::make_shared<const detail::FormatCode>(detail::parseFormatCode(code));
    return f;
}

bool NumberFormat::isGeneral() const { return !code_ || code_->general; }

std::string NumberFormat::render(std::string_view cellText, bool date1904) const {
    // An empty cell shows nothing, whatever its format.
    if (isGeneral() || cellText.empty()) return std::string(cellText);
    const auto& sections = code_->sections;
    std::optional<double> parsed = parseDecimal(cellText);
    if (!parsed) {
        const Section* textSection = nullptr;
        if (sections.size() >= 4) {
            textSection = &sections[3];
        } else {
            for (const Section& s : sections)
                if (s.kind == SectionKind::Text) {
                    textSection = &s;
                    break;
                }
        }
        if (!textSection || textSection->kind == SectionKind::General) return std::string(cellText);
        std::string out;
        renderText(*textSection, cellText, out);
        return out;
    }
    double v = *parsed;
    // Numeric sections: the first three; a trailing text section of a
    // shorter code is not one of them.
    std::size_t n = std::min<std::size_t>(sections.size(), 3);
    if (sections.size() < 4 && n > 0 && sections[n - 1].kind == SectionKind::Text) --n;
    if (n == 0) return std::string(cellText);

    // Without conditions: one section for all; two split at zero (negatives
    // in the second); three add a section for zero. A condition in the
    // first or second section replaces its default test; a second section
    // without one after a conditional first takes every other value of a
    // two-section code.
    const Section& s1 = sections[0];
    std::size_t chosen = n;
    bool magnitude = false;  // the section shows the value without its sign
    if (n == 1) {
        chosen = s1.condition.holds(v) ? 0 : n;
    } else {
        bool first = s1.condition.op != detail::Condition::Op::None ? s1.condition.holds(v)
                     : n == 2                                       ? v >= 0
                                                                    : v > 0;
        if (first) {
            chosen = 0;
        } else {
            const Section& s2 = sections[1];
            bool second;
            if (s2.condition.op != detail::Condition::Op::None)
                second = s2.condition.holds(v);
            else if (s1.condition.op != detail::Condition::Op::None && n == 2)
                second = true;
            else
                second = v < 0;
            if (second) {
                chosen = 1;
                magnitude = s2.condition.op == detail::Condition::Op::None
                                ? !(s1.condition.op != detail::Condition::Op::None && n == 2)
                                : s2.condition.onlyNegatives();
            } else if (n == 3) {
                chosen = 2;
            }
        }
    }
    if (chosen >= n) return std::string(cellText);
    const Section& s = sections[chosen];
    if (s.kind == SectionKind::General) return std::string(cellText);
    double shown = magnitude ? std::fabs(v) : v;
    std::string out;
    if (s.kind == SectionKind::Date) {
        if (!renderDate(s, shown, date1904, out)) return std::string(cellText);
        return out;
    }
    if (s.kind == SectionKind::Text) {
        renderText(s, cellText, out);
        return out;
    }
    if (shown < 0) out += '-';
    if (s.kind == SectionKind::Fraction)
        renderFraction(s, std::fabs(shown), cellText, out);
    else
        renderNumber(s, std::fabs(shown), cellText, out);
    return out;
}

std::string renderNumberFormat(std::string_view cellText, std::string_view formatCode, bool date1904) {
    // Workbooks use a handful of codes: keep the last few parsed per thread.
    struct Entry {
        std::string code;
        NumberFormat format;
    };
    constexpr std::size_t kSlots = 16;
    thread_local std::vector<Entry> cache;
    thread_local std::size_t next = 0;
    for (const Entry& e : cache)
        if (e.code == formatCode) return e.format.render(cellText, date1904);
    NumberFormat f = NumberFormat::parse(formatCode);
    if (cache.size() < kSlots) {
        cache.push_back({std::string(formatCode), f});
    } else {
        cache[next] = {std::string(formatCode), f};
        next = (next + 1) % kSlots;
    }
    return f.render(cellText, date1904);
}

}  // namespace xlsx
