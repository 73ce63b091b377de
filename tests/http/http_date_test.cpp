/*
 * Checks the conversion between seconds since 1970 and HTTP date text in both directions.
 * Formatting is compared with fixed strings and, across some ten thousand years, with text built
 * from gmtime_r. Parsing is tried on the three accepted forms, on malformed text and, with the
 * current time passed in, on two-digit years whose century depends on that time.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <optional>

namespace {

TEST(HTTPDate, FormatsIMFFixdate) {
    EXPECT_EQ(http::formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::formatHTTPDate(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
}

// What gmtime_r and snprintf write for an instant, the form's reference.
std::string cLibraryDate(std::int64_t t) {
    // Fixed English names, indexed by tm_wday and tm_mon; strftime would take them from the locale
    // instead.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    // %04d sets a least width, not a limit: year 10000 takes five digits and year -1 comes out as
    // -001, and formatHTTPDate has to agree on both.
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                          months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf, static_cast<std::size_t>(n));
}

TEST(HTTPDate, FormatsEveryDayAsTheCLibraryDoes) {
    constexpr std::int64_t kDay = 86400;
    // From before year 0 to after year 9999, a day and an odd second at a time.
    const std::int64_t first = -62200000000;
    const std::int64_t last = 253500000000;
    // The seven extra seconds shift the time of day at each step, so hours, minutes and seconds
    // vary along with the date.
    for (std::int64_t t = first; t < last; t += kDay + 7) {
        ASSERT_EQ(http::formatHTTPDate(t), cLibraryDate(t)) << t;
    }
    // Edges on both sides of 1970, 29 February 2000, and the first and last seconds around years 0
    // and 9999. Before 1970 the day has to round down: -1 is 23:59:59 on 31 December 1969.
    for (std::int64_t t : {std::int64_t{-1}, std::int64_t{-86400}, std::int64_t{-86401}, std::int64_t{951782400},
                           std::int64_t{253402300799}, std::int64_t{253402300800}, std::int64_t{-62167219200},
                           std::int64_t{-62167219201}}) {
        EXPECT_EQ(http::formatHTTPDate(t), cLibraryDate(t)) << t;
    }
}

TEST(HTTPDate, ParsesTheThreeForms) {
    EXPECT_EQ(http::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http::parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http::parseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_EQ(http::parseHTTPDate("Thu, 29 Feb 2024 23:59:59 GMT"), 1709251199);
    EXPECT_EQ(http::parseHTTPDate(http::formatHTTPDate(-86400)), -86400);
    // Each text breaks one rule, such as a missing zone, a one-digit day, a trailing space, an
    // unknown name, hour 24 or a day its month lacks.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT ", "Xyz, 06 Nov 1994 08:49:37 GMT",
                            "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 29 Feb 2023 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Foo 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(http::parseHTTPDate(bad).has_value()) << bad;
    }
}

// An empty expected value means that the text must be rejected.
struct DateCase {
    std::int64_t now;
    const char* text;
    std::optional<std::int64_t> expected;
};

class HTTPDateCenturies : public ::testing::TestWithParam<DateCase> {};

TEST_P(HTTPDateCenturies, ReadsYearsAtTheCenturyEdges) {
    const DateCase& c = GetParam();
    EXPECT_EQ(http::parseHTTPDate(c.text, c.now), c.expected) << c.text;
}

constexpr std::int64_t k20261216 = 1797379200;  // 2026-12-16T00:00:00Z
constexpr std::int64_t k19990601 = 928195200;   // 1999-06-01T00:00:00Z

// The fifty-year limit is inclusive to the second: seen from k20261216, 16-Dec-76 00:00:00 is in
// 2076 and 00:00:01 is in 1976. The latter still says Wednesday, which is the weekday in 2076, so
// the weekday is not matched against the date.
INSTANTIATE_TEST_SUITE_P(
    TwoAndFourDigitYears, HTTPDateCenturies,
    ::testing::Values(
        // Two-digit years: within fifty years of now, else the century before.
        DateCase{k20261216, "Sunday, 13-Sep-20 12:26:40 GMT", 1600000000},
        DateCase{k20261216, "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        DateCase{k20261216, "Tuesday, 15-Dec-76 23:59:59 GMT", 3375302399},
        DateCase{k20261216, "Wednesday, 16-Dec-76 00:00:00 GMT", 3375302400},
        DateCase{k20261216, "Wednesday, 16-Dec-76 00:00:01 GMT", 219542401},
        DateCase{k20261216, "Friday, 17-Dec-76 00:00:00 GMT", 219628800},
        DateCase{k19990601, "Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        DateCase{k19990601, "Tuesday, 29-Feb-00 00:00:00 GMT", 951782400},
        DateCase{k19990601, "Friday, 01-Jan-49 00:00:00 GMT", 2493072000},
        DateCase{k19990601, "Sunday, 01-Jan-50 00:00:00 GMT", -631152000},
        // Four-digit years are taken as written.
        DateCase{k20261216, "Fri, 31 Dec 1999 23:59:59 GMT", 946684799},
        DateCase{k20261216, "Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
        DateCase{k20261216, "Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
        DateCase{k20261216, "Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
        DateCase{k20261216, "Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
        DateCase{k20261216, "Sat Jan  1 00:00:00 2000", 946684800},
        DateCase{k20261216, "Fri Dec 31 23:59:59 1999", 946684799}));

}  // namespace
