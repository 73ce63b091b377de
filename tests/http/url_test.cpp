#include "http/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http/status.h"

namespace {

struct CleanCase {
    std::string in;
    std::string want;
};

class CleanURLPath : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanURLPath, Canonical) {
    const auto& c = GetParam();
    EXPECT_EQ(http::cleanURLPath(c.in), c.want) << c.in;
    EXPECT_EQ(http::isCleanURLPath(c.in), c.in == c.want) << c.in;
    EXPECT_TRUE(http::isCleanURLPath(c.want)) << c.want;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CleanURLPath,
    ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"a", "/a"}, CleanCase{"a/", "/a/"},
                      CleanCase{"/api/customers", "/api/customers"}, CleanCase{"//api//customers", "/api/customers"},
                      CleanCase{"/api//customers/", "/api/customers/"}, CleanCase{"/a/./b", "/a/b"},
                      CleanCase{"/a/.", "/a"}, CleanCase{"/a/./", "/a/"}, CleanCase{"/a/b/..", "/a"},
                      CleanCase{"/a/b/../", "/a/"}, CleanCase{"/a/../../b", "/b"}, CleanCase{"/..", "/"},
                      CleanCase{"/../", "/"}, CleanCase{"/../static", "/static"}, CleanCase{"///", "/"},
                      CleanCase{"/.", "/"}, CleanCase{"/...", "/..."}, CleanCase{"/..a/.b", "/..a/.b"},
                      CleanCase{"/a/b/../../..//c/", "/c/"}, CleanCase{"/static//", "/static/"}));

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
    EXPECT_EQ(http::escapePath("/api/customers"), "/api/customers");
    EXPECT_EQ(http::escapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
    EXPECT_EQ(http::escapePath("/-_.~$&+,/:;=@"), "/-_.~$&+,/:;=@");
    EXPECT_EQ(http::escapePath("/<>\"'!*()"), "/%3C%3E%22%27%21%2A%28%29");
    EXPECT_EQ(http::escapePath("/\xc3\xa9\x01"), "/%C3%A9%01");
}

TEST(UnescapePath, DecodesEscapesOnly) {
    EXPECT_EQ(http::unescapePath("/a%20b+c%2F").value(), "/a b+c/");
    EXPECT_EQ(http::unescapePath("/%41%6a").value(), "/Aj");
    for (const char* bad : {"/%", "/%4", "/%zz", "/a%g1"}) {
        auto r = http::unescapePath(bad);
        EXPECT_FALSE(r.has_value()) << bad;
    }
    EXPECT_EQ(http::unescapePath("/%zz").error().message, "invalid URL escape \"%zz\"");
    // Round trip.
    std::string odd = "/a b/%/?/\xff";
    EXPECT_EQ(http::unescapePath(http::escapePath(odd)).value(), odd);
}

TEST(EscapeHTML, EscapesFiveCharacters) {
    EXPECT_EQ(http::escapeHTML("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(http::escapeHTML("plain"), "plain");
}

TEST(HexEscapeNonASCII, EscapesHighBytesOnly) {
    EXPECT_EQ(http::hexEscapeNonASCII("/a?\xc3\xa9 b"), "/a?%c3%a9 b");
}

struct TargetCase {
    std::string target;
    bool connect;
    bool ok;
    std::string path, rawPath, rawQuery;
    bool hasQuery;
};

class Target : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Target, Splits) {
    const auto& c = GetParam();
    auto r = http::parseRequestTarget(c.target, c.connect);
    ASSERT_EQ(r.has_value(), c.ok) << c.target;
    if (!c.ok) return;
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->rawPath, c.rawPath);
    EXPECT_EQ(r->rawQuery, c.rawQuery);
    EXPECT_EQ(r->hasQuery, c.hasQuery);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Target,
    ::testing::Values(TargetCase{"/", false, true, "/", "/", "", false},
                      TargetCase{"/a%20b?x=1&y", false, true, "/a b", "/a%20b", "x=1&y", true},
                      TargetCase{"/x?", false, true, "/x", "/x", "", true},
                      TargetCase{"/x?a?b", false, true, "/x", "/x", "a?b", true},
                      TargetCase{"/api/customers/%3Fabc", false, true, "/api/customers/?abc", "/api/customers/%3Fabc", "", false},
                      TargetCase{"//api//customers", false, true, "//api//customers", "//api//customers", "", false},
                      TargetCase{"*", false, true, "*", "*", "", false},
                      TargetCase{"http://example.com/p/q?z=1", false, true, "/p/q", "/p/q", "z=1", true},
                      TargetCase{"http://example.com", false, true, "", "", "", false},
                      TargetCase{"HTTPS://h:8080?q", false, true, "", "", "q", true},
                      TargetCase{"example.com:443", true, true, "", "", "", false},
                      TargetCase{"/tunnel", true, true, "/tunnel", "/tunnel", "", false},
                      TargetCase{"/%zz", false, false, "", "", "", false},
                      TargetCase{"relative/path", false, false, "", "", "", false},
                      TargetCase{"1http://x/", false, false, "", "", "", false},
                      TargetCase{"", false, false, "", "", "", false}));

TEST(HTTPDate, FormatsIMFFixdate) {
    EXPECT_EQ(http::formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::formatHTTPDate(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
}

TEST(HTTPDate, ParsesTheThreeForms) {
    EXPECT_EQ(http::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http::parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http::parseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_EQ(http::parseHTTPDate("Thu, 29 Feb 2024 23:59:59 GMT"), 1709251199);
    EXPECT_EQ(http::parseHTTPDate(http::formatHTTPDate(-86400)), -86400);
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 GMT ", "Xyz, 06 Nov 1994 08:49:37 GMT",
                            "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 29 Feb 2023 08:49:37 GMT",
                            "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Foo 1994 08:49:37 GMT"}) {
        EXPECT_FALSE(http::parseHTTPDate(bad).has_value()) << bad;
    }
}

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

TEST(StatusText, KnownAndUnknown) {
    EXPECT_EQ(http::statusText(200), "OK");
    EXPECT_EQ(http::statusText(301), "Moved Permanently");
    EXPECT_EQ(http::statusText(405), "Method Not Allowed");
    EXPECT_EQ(http::statusText(416), "Requested Range Not Satisfiable");
    EXPECT_EQ(http::statusText(431), "Request Header Fields Too Large");
    EXPECT_EQ(http::statusText(299), "");
}

}  // namespace
