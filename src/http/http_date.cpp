#include "http/http_date.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "util/civil_date.h"

namespace http {

namespace {

constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A time of day as written, not yet checked.
struct Clock {
    int h = 0;
    int m = 0;
    int s = 0;
};

// A small cursor over the text; every step fails once anything is off.
struct Cursor {
    std::string_view s;
    bool ok = true;

    void lit(std::string_view want) {
        if (ok && s.starts_with(want)) {
            s.remove_prefix(want.size());
        } else {
            ok = false;
        }
    }
    int digits(std::size_t n, bool leadingBlank = false) {
        if (!ok || s.size() < n) {
            ok = false;
            return 0;
        }
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[i];
            if (leadingBlank && i == 0 && c == ' ') continue;
            if (c < '0' || c > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + (c - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    template <std::size_t N>
    int name(const std::string_view (&names)[N]) {
        for (std::size_t i = 0; ok && i < N; ++i) {
            if (s.starts_with(names[i])) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok = false;
        return 0;
    }
    // "hh:mm:ss"
    Clock clock() {
        Clock k;
        k.h = digits(2);
        lit(":");
        k.m = digits(2);
        lit(":");
        k.s = digits(2);
        return k;
    }
};

// month counts from 0.
std::optional<std::int64_t> toUnix(int year, int month, int day, Clock k) {
    if (month < 0 || month > 11 || k.h > 23 || k.m > 59 || k.s > 59) return std::nullopt;
    const auto m = static_cast<unsigned>(month + 1);
    if (day < 1 || static_cast<unsigned>(day) > util::daysInMonth(m, year)) return std::nullopt;
    return util::daysFromCivil(year, m, static_cast<unsigned>(day)) * 86400 + k.h * 3600 + k.m * 60 + k.s;
}

// The instant fifty years after now (29 February becomes 28 February when
// that year has none).
std::int64_t fiftyYearsAfter(std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    int day = tm.tm_mday;
    const int year = tm.tm_year + 1900 + 50;
    if (tm.tm_mon == 1 && day == 29 && !util::isLeapYear(year)) day = 28;
    return *toUnix(year, tm.tm_mon, day, Clock{tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59)});
}

std::optional<std::int64_t> resolveTwoDigitYear(int yy, int month, int day, Clock k, std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const int nowYear = tm.tm_year + 1900;
    const std::int64_t limit = fiftyYearsAfter(now);
    int year = nowYear - ((nowYear % 100) + 100) % 100 + yy;
    // Within (now - 50 years, now + 50 years]: one century down or up at most.
    auto at = toUnix(year, month, day, k);
    if (!at) {
        // 29 February may exist in the neighbouring century only.
        for (int other : {year - 100, year + 100}) {
            if (auto alt = toUnix(other, month, day, k); alt && *alt <= limit && *alt > limit - 100LL * 31556952) return alt;
        }
        return std::nullopt;
    }
    if (*at > limit) return toUnix(year - 100, month, day, k);
    if (auto up = toUnix(year + 100, month, day, k); up && *up <= limit) return up;
    return at;
}

// Years the C library writes with more or fewer than four digits.
std::string formatWithCLibrary(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", kShortDays[tm.tm_wday].data(),
                          tm.tm_mday, kMonthNames[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    return std::string(buf, static_cast<std::size_t>(n));
}

char* putDigits(char* at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

char* putText(char* at, std::string_view text) {
    for (char c : text) *at++ = c;
    return at;
}

}  // namespace

// Every file reply carries one, so it is written by hand rather than
// through gmtime_r and snprintf (which take the time zone lock).
std::string formatHTTPDate(std::int64_t unixSeconds) {
    constexpr std::int64_t kDay = 86400;
    std::int64_t days = unixSeconds / kDay;
    std::int64_t second = unixSeconds % kDay;
    if (second < 0) {
        second += kDay;
        --days;
    }
    const util::CivilDate date = util::civilFromDays(days);
    if (date.year < 0 || date.year > 9999) return formatWithCLibrary(unixSeconds);
    const auto weekday = static_cast<std::size_t>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    const auto s = static_cast<unsigned>(second);

    std::string out(29, ' ');  // "Sun, 06 Nov 1994 08:49:37 GMT"
    char* at = out.data();
    at = putText(at, kShortDays[weekday]);
    at = putText(at, ", ");
    at = putDigits(at, date.day, 2);
    *at++ = ' ';
    at = putText(at, kMonthNames[date.month - 1]);
    *at++ = ' ';
    at = putDigits(at, static_cast<unsigned>(date.year), 4);
    *at++ = ' ';
    at = putDigits(at, s / 3600, 2);
    *at++ = ':';
    at = putDigits(at, s / 60 % 60, 2);
    *at++ = ':';
    at = putDigits(at, s % 60, 2);
    putText(at, " GMT");
    return out;
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
    return parseHTTPDate(text, static_cast<std::int64_t>(std::time(nullptr)));
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text, std::int64_t now) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        Cursor c{text};
        c.name(kShortDays);
        c.lit(", ");
        int day = c.digits(2);
        c.lit(" ");
        int month = c.name(kMonthNames);
        c.lit(" ");
        int year = c.digits(4);
        c.lit(" ");
        Clock k = c.clock();
        c.lit(" GMT");
        if (c.ok && c.s.empty()) return toUnix(year, month, day, k);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". The two-digit year is the
    // one within 50 years of now: a date that would lie more than 50 years
    // ahead means the most recent past year with those digits.
    {
        Cursor c{text};
        c.name(kLongDays);
        c.lit(", ");
        int day = c.digits(2);
        c.lit("-");
        int month = c.name(kMonthNames);
        c.lit("-");
        int year = c.digits(2);
        c.lit(" ");
        Clock k = c.clock();
        c.lit(" GMT");
        if (c.ok && c.s.empty()) return resolveTwoDigitYear(year, month, day, k, now);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    {
        Cursor c{text};
        c.name(kShortDays);
        c.lit(" ");
        int month = c.name(kMonthNames);
        c.lit(" ");
        int day = c.digits(2, true);
        c.lit(" ");
        Clock k = c.clock();
        c.lit(" ");
        int year = c.digits(4);
        if (c.ok && c.s.empty()) return toUnix(year, month, day, k);
    }
    return std::nullopt;
}

std::string_view currentHTTPDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cached = formatHTTPDate(now);
        cachedSecond = now;
    }
    return cached;
}

}  // namespace http
