/*
 * Reads the clock and converts times to and from RFC 3339 text. A Time holds UTC seconds,
 * nanoseconds and the zone offset it is shown with; writing adds the offset to get local clock
 * fields, and parsing subtracts it again. dateClockFault checks the fixed 19-byte front of a text
 * for both parseRFC3339, which builds a Time, and isRFC3339AsWritten, which only judges the form
 * and is stricter. Both must check the length before calling it.
 */
#include "util/time.h"

#include <ctime>

#include "util/civil_date.h"
#include "util/utf8.h"

namespace util {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Division rounding down, where C++ rounds toward zero. One second before the epoch, -1 / 86400,
// gives day -1 and not 0, which leaves second 86399 of that day and keeps the time of day from
// going negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Fills the buffer from the right, so short values get leading zeros (7 at width 2 is "07") and
// digits beyond width are dropped. width may be at most 20, the size of buf.
void appendDigits(std::string& out, std::uint64_t v, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Value of n digits at text[pos], or -1 when one is not a digit.
int readNumber(std::string_view text, std::size_t pos, std::size_t n) {
    // There is no bounds check here: the caller makes sure that pos + n lies within text.
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!isDigit(text[i])) return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// The text in double quotes, with quotes, backslashes, control bytes and
// bytes that are not UTF-8 escaped so the message stays readable.
std::string quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // Keep whole valid multi-byte sequences as they are.
            const std::size_t len = c >= 0x80 ? utf8SequenceLength(text, i) : 0;
            if (len != 0) {
                out.append(text.data() + i, len);
                i += len;
            } else {
                // A newline, for example, comes out as \x0a. An invalid byte is escaped alone, and
                // the scan resumes at the very next byte.
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                ++i;
            }
        }
    }
    out += '"';
    return out;
}

// "YYYY-MM-DDTHH:MM:SS": where every time text begins.
constexpr std::string_view kDateClock = "dddd-dd-ddTdd:dd:dd";

// Why the first kDateClock.size() bytes of text are no valid date and
// clock time; empty when they are one. The digits are checked together,
// without a branch each: every stored record's time passes through here
// when a file is read.
std::string_view dateClockFault(std::string_view text) {
    constexpr std::size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    bool digits = true;
    // The cast turns characters below '0' into large values ('/' gives 255), so one comparison
    // covers both ends of the digit range.
    for (std::size_t i : kDigits) digits &= static_cast<unsigned char>(text[i] - '0') <= 9;
    if (!digits || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return "want YYYY-MM-DDTHH:MM:SS followed by Z or an offset";
    }
    // Valid only after the digit check above, as it does not test the characters itself.
    auto two = [&](std::size_t i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
    const int month = two(5);
    const int day = two(8);
    if (month < 1 || month > 12) return "month out of range";
    // Only days past the 28th depend on the month and year.
    if (day < 1 || (day > 28 && static_cast<unsigned>(day) > daysInMonth(static_cast<unsigned>(month), two(0) * 100 + two(2)))) {
        return "day out of range";
    }
    if (two(11) > 23) return "hour out of range";
    if (two(14) > 59) return "minute out of range";
    // Second 60 is refused, so a leap second does not parse.
    if (two(17) > 59) return "second out of range";
    return {};
}

// Puts the whole input, escaped by quote, before the reason.
std::unexpected<Error> parseFailure(std::string_view text, std::string_view reason) {
    std::string message = "parsing time ";
    message += quote(text);
    message += ": ";
    message += reason;
    return fail(std::move(message));
}

}  // namespace

Time now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    Time t;
    t.unixSeconds = static_cast<std::int64_t>(ts.tv_sec);
    t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
    std::tm local{};
    const std::time_t secs = ts.tv_sec;
    // The offset is the local zone's at this very moment, daylight saving included; if the
    // conversion fails the time is shown as UTC.
    t.offsetSeconds = localtime_r(&secs, &local) != nullptr ? static_cast<std::int32_t>(local.tm_gmtoff) : 0;
    return t;
}

Status appendRFC3339(std::string& out, const Time& t) {
    // An offset of a full day or more would not fit the two-digit hour of the zone. Each failure
    // returns before the first append, so out is then unchanged.
    if (t.offsetSeconds <= -kSecondsPerDay || t.offsetSeconds >= kSecondsPerDay) {
        return fail("timezone hour outside of range [0,23]");
    }
    std::int64_t local;
    // Seconds near the 64-bit limits would overflow here; such a time is far outside the writable
    // years anyway, hence the same message.
    if (__builtin_add_overflow(t.unixSeconds, static_cast<std::int64_t>(t.offsetSeconds), &local)) {
        return fail("year outside of range [0,9999]");
    }
    const std::int64_t days = floorDiv(local, kSecondsPerDay);
    const std::int64_t secOfDay = local - days * kSecondsPerDay;
    const CivilDate date = civilFromDays(days);
    if (date.year < 0 || date.year > 9999) {
        return fail("year outside of range [0,9999]");
    }
    // The longest text is 35 bytes: 19 for date and clock, 10 for the point and nine digits, 6 for
    // the offset.
    out.reserve(out.size() + 35);
    appendDigits(out, static_cast<std::uint64_t>(date.year), 4);
    out += '-';
    appendDigits(out, date.month, 2);
    out += '-';
    appendDigits(out, date.day, 2);
    out += 'T';
    appendDigits(out, static_cast<std::uint64_t>(secOfDay / 3600), 2);
    out += ':';
    appendDigits(out, static_cast<std::uint64_t>(secOfDay / 60 % 60), 2);
    out += ':';
    appendDigits(out, static_cast<std::uint64_t>(secOfDay % 60), 2);
    if (t.nanos != 0) {
        std::uint64_t frac = static_cast<std::uint64_t>(t.nanos);
        int width = 9;
        // Trailing zeros go, and width keeps the leading ones: 500 nanoseconds becomes 5 at width
        // 7, written ".0000005". The loop ends because nanos is not zero.
        while (frac % 10 == 0) {
            frac /= 10;
            --width;
        }
        out += '.';
        appendDigits(out, frac, width);
    }
    if (t.offsetSeconds == 0) {
        out += 'Z';
        return {};
    }
    // Whole minutes only; seconds of an offset are not written.
    int zone = t.offsetSeconds / 60;
    // The sign is split off before hours and minutes are taken: -19800 seconds is -330 minutes,
    // written "-05:30".
    if (zone < 0) {
        out += '-';
        zone = -zone;
    } else {
        out += '+';
    }
    appendDigits(out, static_cast<std::uint64_t>(zone / 60), 2);
    out += ':';
    appendDigits(out, static_cast<std::uint64_t>(zone % 60), 2);
    return {};
}

Result<Time> parseRFC3339(std::string_view text) {
    if (text.size() < kDateClock.size()) {
        return parseFailure(text, "want YYYY-MM-DDTHH:MM:SS followed by Z or an offset");
    }
    // Once this passes, the readNumber calls below cannot return -1.
    if (const std::string_view fault = dateClockFault(text); !fault.empty()) return parseFailure(text, fault);
    const int year = readNumber(text, 0, 4);
    const int month = readNumber(text, 5, 2);
    const int day = readNumber(text, 8, 2);
    const int hour = readNumber(text, 11, 2);
    const int minute = readNumber(text, 14, 2);
    const int second = readNumber(text, 17, 2);

    std::size_t pos = kDateClock.size();
    std::int32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t first = pos;
        // The first digit counts 100000000 nanoseconds, so ".5" gives 500000000. After nine digits
        // scale is 0, and further digits are consumed but add nothing.
        int scale = 100000000;
        while (pos < text.size() && isDigit(text[pos])) {
            // Digits after the ninth are cut, never rounded.
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == first) return parseFailure(text, "missing fraction digits after \".\"");
    }

    std::int32_t offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        // The length is tested first, so the reads up to pos + 5 stay inside the text.
        if (text.size() - pos < 6 || text[pos + 3] != ':') {
            return parseFailure(text, "want a time zone offset of the form +hh:mm or -hh:mm");
        }
        const int zh = readNumber(text, pos + 1, 2);
        const int zm = readNumber(text, pos + 4, 2);
        if (zh < 0 || zm < 0) {
            return parseFailure(text, "want a time zone offset of the form +hh:mm or -hh:mm");
        }
        if (zh > 23 || zm > 59) return parseFailure(text, "time zone offset out of range");
        offset = (zh * 60 + zm) * 60;
        if (text[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return parseFailure(text, "want a time zone: Z or an offset +hh:mm or -hh:mm");
    }
    if (pos != text.size()) return parseFailure(text, "extra text after the time zone");

    Time t;
    // The fields are local time, so the offset is subtracted: 01:00:00+01:00 on 1970-01-01 is 3600
    // - 3600 = 0. kSecondsPerDay makes the product 64-bit.
    t.unixSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
                    hour * 3600 + minute * 60 + second - offset;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

// Tells without building a Time whether text has the form appendRFC3339 gives. Texts that parse
// can still fail here, such as one with the fraction ".50" or the zone "+00:00".
bool isRFC3339AsWritten(std::string_view text) {
    // A text of exactly 19 bytes has no zone and is refused, which also makes the read of
    // text[pos] below valid.
    if (text.size() <= kDateClock.size() || !dateClockFault(text).empty()) return false;
    std::size_t pos = kDateClock.size();
    if (text[pos] == '.') {
        const std::size_t first = ++pos;
        while (pos < text.size() && isDigit(text[pos])) ++pos;
        // Written fractions have one to nine digits, the last not a zero.
        if (pos == first || pos - first > 9 || text[pos - 1] == '0') return false;
    }
    if (pos < text.size() && text[pos] == 'Z') return pos + 1 == text.size();
    // Exactly six bytes must remain, so a missing zone and extra text after it both fail here.
    if (text.size() - pos != 6 || (text[pos] != '+' && text[pos] != '-') || text[pos + 3] != ':') return false;
    const int zh = readNumber(text, pos + 1, 2);
    const int zm = readNumber(text, pos + 4, 2);
    // A zero offset is written "Z".
    return zh >= 0 && zm >= 0 && zh <= 23 && zm <= 59 && zh + zm > 0;
}

}  // namespace util
