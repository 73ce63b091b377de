/*
 * Turns status codes into reason phrases and converts between Unix seconds and the date text used
 * in HTTP headers. Parsing tries three date layouts in turn, each with its own Cursor over the
 * whole text. The numbers a Cursor yields go to toUnix, which rejects impossible dates and counts
 * days with daysFromCivil. Dates with a two-digit year first pass through resolveTwoDigitYear,
 * which needs the current time to choose a century. Nothing is kept between calls; the only shared
 * data are constant name tables.
 */
#include "http/status.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace http {

// The views point at string literals, so they stay valid for the life of the program.
std::string_view statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// Builds the text from UTC fields and its own English names, so neither the local time zone nor
// the locale affects it: 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::int64_t unixSeconds) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // With a four-digit year the text takes 29 characters plus the terminator.
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// The order matters: name() returns the position, and toUnix takes it as the month with January as
// 0.
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails once anything is off.
struct Cursor {
    // The part not yet consumed. It is a view, so the text must outlive the cursor.
    std::string_view s;
    // No step sets this back to true, so a parser can run its whole sequence and test it once at
    // the end.
    bool ok = true;

    void lit(std::string_view want) {
        if (ok && s.starts_with(want)) {
            s.remove_prefix(want.size());
        } else {
            ok = false;
        }
    }
    // Takes exactly n digits, with no sign. With leadingBlank a space may stand in the first place
    // and counts as zero, so " 6" gives 6. A failure returns 0 and consumes nothing, so the value
    // means something only while ok holds.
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
    // Returns the index of the first entry the text starts with, compared case-sensitively.
    // Failure also returns 0, the index of the first entry, so callers must look at ok to tell the
    // two apart.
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
};

// Days from 1 January 1970 in the Gregorian calendar, with m from 1 to 12. Years are counted from
// March, which puts the leap day at the very end, so January and February belong to the year
// before. For 6 November 1994: era 4, yoe 394, doy 250, doe 144155, result 9075.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: January
    // of year 0 becomes y = -1, giving era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 wraps in unsigned arithmetic and still yields m - 3, so March is month 0. November is
    // 8: (153 * 8 + 2) / 5 = 245 days before its first day.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 the days from 1 March of year 0 to 1
    // January 1970.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Here month runs from 0 and day from 1. Hours, minutes and seconds are checked only from above,
// since digits() and gmtime_r yield no negative ones. A leap second (sec 60) is refused.
std::optional<std::int64_t> toUnix(int year, int month, int day, int h, int m, int sec) {
    static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11 || day < 1 || day > kDaysIn[month] || h > 23 || m > 59 || sec > 59) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 1 && day == 29 && !leap) return std::nullopt;
    // The day count is 64-bit, which keeps the product from overflowing an int. 9075 days at
    // 08:49:37 give 784080000 + 31777 = 784111777.
    return daysFromCivil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day)) * 86400 + h * 3600 +
           m * 60 + sec;
}

// The instant fifty years after now (29 February becomes 28 February when
// that year has none).
std::int64_t fiftyYearsAfter(std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    int day = tm.tm_mday;
    const int year = tm.tm_year + 1900 + 50;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (tm.tm_mon == 1 && day == 29 && !leap) day = 28;
    // The result is dereferenced without a test, so the fields must pass toUnix: hence the move to
    // 28 February above and the cap here, as tm_sec may be 60.
    return *toUnix(year, tm.tm_mon, day, tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59));
}

// Puts yy in the century of now, then moves it by a hundred years if that misses the window. The
// full instant is compared, not just the year, so a date in the boundary year falls on the right
// side of the limit.
std::optional<std::int64_t> resolveTwoDigitYear(int yy, int month, int day, int h, int m, int sec, std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const int nowYear = tm.tm_year + 1900;
    const std::int64_t limit = fiftyYearsAfter(now);
    // For now in 2024 and yy 94: 2024 - 24 + 94 = 2094.
    int year = nowYear - ((nowYear % 100) + 100) % 100 + yy;
    // Within (now - 50 years, now + 50 years]: one century down or up at most.
    auto at = toUnix(year, month, day, h, m, sec);
    if (!at) {
        // 29 February may exist in the neighbouring century only.
        for (int other : {year - 100, year + 100}) {
            // With now in 1994, 29 February 00 first means 1900, which lacks that day, as does
            // 1800; 2000 has it and lies before the 2044 limit. 31556952 is the mean Gregorian
            // year in seconds. Other impossible fields, such as hour 24, fail in all three
            // centuries.
            if (auto alt = toUnix(other, month, day, h, m, sec); alt && *alt <= limit && *alt > limit - 100LL * 31556952) return alt;
        }
        return std::nullopt;
    }
    // In 2024 the limit falls in 2074, so 2094 becomes 1994. In 2060 the limit falls in 2110, so
    // yy 05 moves up from 2005 to 2105 on the next line.
    if (*at > limit) return toUnix(year - 100, month, day, h, m, sec);
    if (auto up = toUnix(year + 100, month, day, h, m, sec); up && *up <= limit) return up;
    return at;
}

}  // namespace

// Reads the clock for the other overload, where now affects only the layout with a two-digit year.
std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
    return parseHTTPDate(text, static_cast<std::int64_t>(std::time(nullptr)));
}

std::optional<std::int64_t> parseHTTPDate(std::string_view text, std::int64_t now) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        // Each layout starts a new cursor, because a failed one has already consumed part of the
        // text and stays failed.
        Cursor c{text};
        c.name(kShortDays);
        c.lit(", ");
        int day = c.digits(2);
        c.lit(" ");
        int month = c.name(kMonthNames);
        c.lit(" ");
        int year = c.digits(4);
        c.lit(" ");
        int h = c.digits(2);
        c.lit(":");
        int m = c.digits(2);
        c.lit(":");
        int sec = c.digits(2);
        c.lit(" GMT");
        // Text left over means the layout does not match. Once it does match, toUnix's answer is
        // final: an impossible date returns nullopt without trying the other layouts.
        if (c.ok && c.s.empty()) return toUnix(year, month, day, h, m, sec);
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
        int h = c.digits(2);
        c.lit(":");
        int m = c.digits(2);
        c.lit(":");
        int sec = c.digits(2);
        c.lit(" GMT");
        if (c.ok && c.s.empty()) return resolveTwoDigitYear(year, month, day, h, m, sec, now);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    {
        Cursor c{text};
        c.name(kShortDays);
        c.lit(" ");
        int month = c.name(kMonthNames);
        c.lit(" ");
        // The day is padded with a blank here, though "06" is accepted too.
        int day = c.digits(2, true);
        c.lit(" ");
        int h = c.digits(2);
        c.lit(":");
        int m = c.digits(2);
        c.lit(":");
        int sec = c.digits(2);
        c.lit(" ");
        int year = c.digits(4);
        // This layout names no zone; the time is taken as UTC like the others.
        if (c.ok && c.s.empty()) return toUnix(year, month, day, h, m, sec);
    }
    return std::nullopt;
}

}  // namespace http
