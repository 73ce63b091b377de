// Canonical text of numeric cell values and the strict decimal reader.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "xlsx/number_format.h"

namespace xlsx {

namespace {

// Significant digits (no leading or trailing zeros) and the decimal exponent
// of the first one, taken from std::to_chars' scientific form.
struct SciDigits {
    char digits[24];
    int count = 0;
    int exponent = 0;
};

SciDigits splitScientific(const char* first, const char* last) {
    SciDigits d;
    const char* p = first;
    if (p != last && *p == '-') ++p;
    for (; p != last && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9' && d.count < 23) d.digits[d.count++] = *p;
    if (p != last) std::from_chars(p + 1 + (p[1] == '+'), last, d.exponent);
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

void appendPlain(std::string& out, const SciDigits& d) {
    if (d.exponent >= 0) {
        for (int i = 0; i <= d.exponent; ++i) out += i < d.count ? d.digits[i] : '0';
        if (d.count > d.exponent + 1) {
            out += '.';
            out.append(d.digits + d.exponent + 1, d.digits + d.count);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out.append(d.digits, d.digits + d.count);
    }
}

void appendExponentForm(std::string& out, const SciDigits& d) {
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, d.digits + d.count);
    }
    out += 'E';
    out += d.exponent < 0 ? '-' : '+';
    int e = d.exponent < 0 ? -d.exponent : d.exponent;
    if (e < 10) out += '0';
    out += std::to_string(e);
}

}  // namespace

std::string numberText(double value) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-INF" : "INF");
    // Negative zero reads as plain zero to a user.
    if (value == 0) return "0";
    char buf[64];
    auto shortest = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    SciDigits d = splitScientific(buf, shortest.ptr);
    // Characters of the plain form besides its decimal point; the sign is not
    // counted, so a negative value gets the same form as its magnitude.
    int plainChars = d.exponent >= 0 ? std::max(d.count, d.exponent + 1) : d.count - d.exponent;
    std::string out;
    if (value < 0) out += '-';
    if (plainChars <= 15) {
        appendPlain(out, d);
        return out;
    }
    auto rounded = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    d = splitScientific(buf, rounded.ptr);
    // The largest doubles round up past the double range; keep the text
    // readable as a number by rounding those down instead.
    constexpr std::string_view kLargest = "179769313486231";
    if (d.exponent == 308 && std::string_view(d.digits, d.count) > kLargest) {
        std::copy(kLargest.begin(), kLargest.end(), d.digits);
        d.count = static_cast<int>(kLargest.size());
    }
    if (d.exponent < -4 || d.exponent >= 15)
        appendExponentForm(out, d);
    else
        appendPlain(out, d);
    return out;
}

std::optional<double> parseDecimal(std::string_view text) {
    std::size_t i = 0, n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t start = i;
    std::size_t digits = 0;
    // Decimal exponent of the leading significant digit, for telling an
    // underflow (a zero) from an overflow (not a number).
    long long leadExponent = 0;
    bool seenSignificant = false, inFraction = false;
    long long intDigits = 0, zerosAfterPoint = 0;
    for (; i < n; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            ++digits;
            if (!inFraction) {
                if (seenSignificant || c != '0') ++intDigits;
            } else if (!seenSignificant && c == '0') {
                ++zerosAfterPoint;
            }
            if (c != '0') seenSignificant = true;
        } else if (c == '.' && !inFraction) {
            inFraction = true;
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
        std::size_t expStart = i;
        for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
            if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
        if (i == expStart) return std::nullopt;
        if (expNegative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;
    double value = 0;
    auto res = std::from_chars(text.data() + start, text.data() + n, value);
    if (res.ptr != text.data() + n) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        if (!seenSignificant) {
            value = 0;
        } else {
            leadExponent = (intDigits > 0 ? intDigits - 1 : -zerosAfterPoint - 1) + exponent;
            if (leadExponent > 0) return std::nullopt;  // too large for a double
            value = 0;                                   // too small: reads as zero
        }
    } else if (res.ec != std::errc{}) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace xlsx
