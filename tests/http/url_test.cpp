#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(CleanURLPathCheck, AgreesWithTheCleanFormOnEveryShortPath) {
    // Every path of up to seven characters made of "/", "." and "a".
    std::vector<std::string> paths{""};
    for (std::size_t start = 0; start < paths.size(); ++start) {
        if (paths[start].size() == 7) continue;
        for (char c : {'/', '.', 'a'}) paths.push_back(paths[start] + c);
    }
    for (const std::string& p : paths) EXPECT_EQ(http::isCleanURLPath(p), http::cleanURLPath(p) == p) << p;
}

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

TEST(StatusText, KnownAndUnknown) {
    EXPECT_EQ(http::statusText(200), "OK");
    EXPECT_EQ(http::statusText(301), "Moved Permanently");
    EXPECT_EQ(http::statusText(405), "Method Not Allowed");
    EXPECT_EQ(http::statusText(416), "Requested Range Not Satisfiable");
    EXPECT_EQ(http::statusText(431), "Request Header Fields Too Large");
    EXPECT_EQ(http::statusText(299), "");
}

}  // namespace
