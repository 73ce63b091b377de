// The front-end routes through the whole service: files under "/static/"
// and the index page for every path nothing else claims.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "service_fixture.h"

namespace servicetest {
namespace {

const std::string kIndex = "<!doctype html><title>app</title>";
// Start of every directory listing, compared byte for byte; the tests add the links and the
// closing tag.
const std::string kListingHead = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

class FrontendTest : public ServiceTest {
protected:
    // The name is relative to the static directory and may contain a subdirectory, as in
    // "css/site.css".
    void put(const std::string& name, const std::string& content) const {
        testsupport::writeFile(config.staticDir + "/" + name, content);
    }
};

// Paths no API or "/static/" pattern claims, and methods other than OPTIONS.
const char* const kUnclaimed[] = {"/", "/api", "/api/", "/api/customersX", "/a/b/c", "/app.js", "/static.txt"};
// HTTP method names are case-sensitive, so "get" is an unknown method rather than GET, yet it has
// to be answered like the others.
const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "get"};

// Every pairing of path and method must give the same page, including near misses such as
// "/api/customersX" and "/static.txt", which share only a prefix with a claimed route.
TEST_F(FrontendTest, UnclaimedPathsGetTheIndexPage) {
    put("index.html", kIndex);
    for (const char* path : kUnclaimed) {
        for (const char* method : kMethods) {
            auto r = send(method, path);
            EXPECT_EQ(r.status, 200) << method << " " << path << "\n" << r.raw;
            EXPECT_EQ(r.body, kIndex) << method << " " << path;
            EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << method << " " << path;
            EXPECT_TRUE(r.header("Last-Modified").has_value()) << method << " " << path;
            expectCors(r);
        }
    }
    // HEAD stands outside the loop because its body is empty while Content-Length still gives the
    // size of the page.
    auto head = send("HEAD", "/a/b");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(kIndex.size()));
}

// With no index.html the two routes differ: unclaimed paths have nothing to fall back on and
// answer 404, while "/static/" is an existing directory and answers 200 with no links.
TEST_F(FrontendTest, EmptyFrontendAnswers404AndAnEmptyListing) {
    for (const char* path : kUnclaimed) {
        auto r = send("GET", path);
        expectPlainError(r, 404, "404 page not found");
        expectCors(r);
    }
    auto r = send("GET", "/static/");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, kListingHead + "</pre>\n");
    expectCors(r);
}

// The listing has to be checked before index.html is written, because that file replaces the
// listing at "/static/". Directories are listed with a trailing slash, so "css" appears as "css/".
TEST_F(FrontendTest, StaticRootIsTheIndexPageOrTheListing) {
    put("app.js", "run()");
    put("css/site.css", "p{}");
    auto listing = send("GET", "/static/");
    EXPECT_EQ(listing.body, kListingHead + "<a href=\"app.js\">app.js</a>\n<a href=\"css/\">css/</a>\n</pre>\n");
    EXPECT_TRUE(listing.header("Last-Modified").has_value());

    put("index.html", kIndex);
    auto page = send("POST", "/static/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, kIndex);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    expectCors(page);
}

// The method does not matter for files either, so even DELETE returns the content and must leave
// the file in place for the next round of the loop.
TEST_F(FrontendTest, FilesUnderStatic) {
    put("app.js", "run()");
    put("css/site.css", "p{}");
    for (const char* method : kMethods) {
        auto r = send(method, "/static/app.js");
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.body, "run()") << method;
        EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        expectCors(r);
    }
    EXPECT_EQ(send("GET", "/static/css/site.css").body, "p{}");
    auto missing = send("GET", "/static/nope.js");
    expectPlainError(missing, 404, "404 page not found");
    expectCors(missing);
}

// The locations are relative to the requested path: "css/" from "/static/css" leads to
// "/static/css/", and "../app.js" from "/static/app.js/" leads back to "/static/app.js". A path
// ending in "/index.html" is redirected even where no such file exists, as with "/deep/path/", and
// a query is carried over.
TEST_F(FrontendTest, Redirects) {
    put("index.html", kIndex);
    put("app.js", "run()");
    put("css/site.css", "p{}");
    const std::pair<std::string, std::string> cases[] = {
        {"/index.html", "./"},
        {"/index.html?v=2", "./?v=2"},
        {"/deep/path/index.html", "./"},
        {"/static/index.html", "./"},
        {"/static/css", "css/"},
        {"/static/app.js/", "../app.js"},
    };
    for (const auto& [target, location] : cases) {
        for (const char* method : {"GET", "HEAD", "DELETE"}) {
            auto r = send(method, target);
            EXPECT_EQ(r.status, 301) << method << " " << target << "\n" << r.raw;
            EXPECT_EQ(r.header("Location"), location) << target;
            EXPECT_EQ(r.body, "") << target;
            EXPECT_FALSE(r.header("Content-Type").has_value()) << target;
            expectCors(r);
        }
    }
}

// The targets spell the parent directory plainly, with escaped dots and with escaped slashes,
// since a path may be cleaned before or after it is decoded. The secret file lies in the fixture's
// directory, so a wrong answer would show its content.
TEST_F(FrontendTest, TraversalStaysInsideTheFrontend) {
    put("index.html", kIndex);
    testsupport::writeFile(dir / "secret.txt", "secret");
    for (const char* target : {"/static/../secret.txt", "/static/../../secret.txt", "/static/%2e%2e/secret.txt",
                               "/static/%2e%2e%2f%2e%2e%2fsecret.txt", "/static/..%2f..%2f..%2fetc/passwd"}) {
        auto r = send("GET", target);
        // The steps below need a Location to follow, so any other status ends the test here.
        ASSERT_EQ(r.status, 301) << target << "\n" << r.raw;
        std::string location = r.header("Location").value_or("");
        // The redirect has to leave "/static/"; the second request is then an unclaimed path,
        // which the index page answers.
        EXPECT_FALSE(location.starts_with("/static/")) << location;
        // Following the redirect lands on the index page, never on the file.
        auto followed = send("GET", location);
        EXPECT_EQ(followed.status, 200) << location;
        EXPECT_EQ(followed.body, kIndex) << location;
    }
}

// Link and visible text are escaped by different rules. In the link "<" becomes %3C and a blank
// %20 while "&" stays; in the text "&" and "<" become entities and the blank stays. Entries come
// in name order, so "sub dir/" precedes "x y" although it was written later.
TEST_F(FrontendTest, ListingEscapesOddNames) {
    put("a&b<c>.txt", "1");
    put("x y", "2");
    put("sub dir/f", "3");
    auto r = send("GET", "/static/");
    EXPECT_EQ(r.body, kListingHead +
                          "<a href=\"a&b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
                          "<a href=\"sub%20dir/\">sub dir/</a>\n"
                          "<a href=\"x%20y\">x y</a>\n"
                          "</pre>\n");
    // Requesting the escaped links shows that they decode back to the names on disk.
    EXPECT_EQ(send("GET", "/static/x%20y").body, "2");
    EXPECT_EQ(send("GET", "/static/sub%20dir/f").body, "3");
}

TEST_F(FrontendTest, RangesAndConditionalRequests) {
    put("data.txt", "0123456789");
    auto part = send("GET", "/static/data.txt", std::nullopt, {{"Range", "bytes=2-4"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "234");
    EXPECT_EQ(part.header("Content-Range"), "bytes 2-4/10");
    expectCors(part);

    auto none = send("GET", "/static/data.txt", std::nullopt, {{"Range", "bytes=10-"}});
    expectPlainError(none, 416, "invalid range: failed to overlap");
    EXPECT_EQ(none.header("Content-Range"), "bytes */10");
    EXPECT_TRUE(none.header("Last-Modified").has_value());
    expectCors(none);

    auto full = send("GET", "/static/data.txt");
    std::string modified = full.header("Last-Modified").value_or("");
    ASSERT_FALSE(modified.empty());
    for (const char* target : {"/static/data.txt", "/anything"}) {
        // Writing the page again may change its time, so the date for the conditional request is
        // taken from a reply fetched afterwards.
        put("index.html", kIndex);
        auto fresh = send("GET", target);
        auto r = send("GET", target, std::nullopt, {{"If-Modified-Since", *fresh.header("Last-Modified")}});
        EXPECT_EQ(r.status, 304) << target << "\n" << r.raw;
        EXPECT_EQ(r.body, "");
        expectCors(r);
    }
}

TEST_F(FrontendTest, UnreadableFileIs403) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    put("index.html", kIndex);
    put("locked.js", "x");
    // The modes are removed only after both files are written. One file is reached through
    // "/static/" and the other as the fallback page, so both routes have to tell an unreadable
    // file (403) from a missing one (404).
    ASSERT_EQ(::chmod((config.staticDir + "/locked.js").c_str(), 0), 0);
    ASSERT_EQ(::chmod((config.staticDir + "/index.html").c_str(), 0), 0);
    for (const char* target : {"/static/locked.js", "/"}) {
        auto r = send("GET", target);
        expectPlainError(r, 403, "403 Forbidden");
        expectCors(r);
    }
}

}  // namespace
}  // namespace servicetest
