// Which operation or reply each method and path reaches, through a socket.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace servicetest {
namespace {

// Requests travel over real connections to the in-process service, and replies are compared down
// to exact bodies and headers. The table covers single method and path pairs; the separate tests
// cover what a row cannot express, such as several requests on one connection or start-up without
// a listening server. Tests that look up records seed the data file first, since each test begins
// with an empty directory. An empty location in a row leaves that header unchecked.
struct RouteCase {
    std::string method;
    std::string target;
    int status;
    std::string body;      // exact body expected
    std::string location;  // expected Location, when a redirect
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

class RoutingTable : public ServiceTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RoutingTable, ReachesTheExpectedReply) {
    // Records id01 and id02 exist, so the 404 for POST or PATCH on "/api/customers/id01" comes
    // from the route and not from a missing record.
    seed(2);
    const RouteCase& c = GetParam();
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, c.body) << r.raw;
    if (!c.location.empty()) {
        EXPECT_EQ(r.header("Location"), c.location) << r.raw;
    }
    expectCors(r);
    EXPECT_FALSE(r.header("Allow").has_value()) << r.raw;
}

// The table compares whole bodies, so these include the final newline. expectPlainError adds that
// newline itself and takes the bare message.
const std::string kNotFound = "404 page not found\n";
const std::string kMethodNotAllowed = "Method not allowed\n";
const std::string kCustomerNotFound = "Customer not found\n";

// Redirect rows show the cleaned path with its query kept: "/api/./customers?page=2" leads to
// "/api/customers?page=2". The HTML link is expected for GET, while POST to "/static" gets the
// same 301 with an empty body.
INSTANTIATE_TEST_SUITE_P(
    Routes, RoutingTable,
    ::testing::Values(
        RouteCase{"DELETE", "/api/customers", 405, kMethodNotAllowed, ""},
        RouteCase{"PUT", "/api/customers", 405, kMethodNotAllowed, ""},
        RouteCase{"PATCH", "/api/customers", 405, kMethodNotAllowed, ""},
        RouteCase{"get", "/api/customers", 405, kMethodNotAllowed, ""},
        // A lower-case options request is no pre-flight.
        RouteCase{"options", "/api/customers", 405, kMethodNotAllowed, ""},
        RouteCase{"HEAD", "/api/customers", 405, "", ""},
        RouteCase{"GET", "/api/customers/", 404, kNotFound, ""},
        RouteCase{"POST", "/api/customers/id01", 404, kNotFound, ""},
        RouteCase{"PATCH", "/api/customers/id01", 404, kNotFound, ""},
        RouteCase{"GET", "/api/customers/import", 404, kCustomerNotFound, ""},
        RouteCase{"POST", "/api/customers/import/", 404, kNotFound, ""},
        // An encoded "?" right after the prefix leaves no identifier.
        RouteCase{"GET", "/api/customers/%3Fx", 404, kNotFound, ""},
        RouteCase{"GET", "/api/customers/nope%3Fx", 404, kCustomerNotFound, ""},
        RouteCase{"GET", "/static", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "/static/"},
        RouteCase{"GET", "//api//customers", 301, "<a href=\"/api/customers\">Moved Permanently</a>.\n\n",
                  "/api/customers"},
        RouteCase{"GET", "/api/./customers?page=2", 301,
                  "<a href=\"/api/customers?page=2\">Moved Permanently</a>.\n\n", "/api/customers?page=2"},
        RouteCase{"GET", "/api/x/../customers/id01", 301,
                  "<a href=\"/api/customers/id01\">Moved Permanently</a>.\n\n", "/api/customers/id01"},
        RouteCase{"POST", "/static", 301, "", "/static/"}));

TEST_F(ServiceTest, LookupTakesTheSegmentAfterThePrefix) {
    seed(2);
    for (std::string target : {"/api/customers/id02", "/api/customers/id02/", "/api/customers/id02/more/parts",
                               "/api/customers/id02%3Fignored"}) {
        // All four targets yield the identifier "id02": a following slash ends it, and so does the
        // "?" that %3F decodes to.
        auto r = send("GET", target);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_NE(r.body.find("\"id\":\"id02\""), std::string::npos) << target << r.raw;
    }
    // Identifiers compare exactly.
    expectPlainError(send("GET", "/api/customers/ID02"), 404, "Customer not found");
}

// Some of these targets would otherwise be redirected or not found, such as "/static" and
// "/nothing/here", so a 200 shows that the method is examined first.
TEST_F(ServiceTest, OptionsIsAnsweredBeforeRoutingOnEveryPath) {
    for (std::string target : {"/api/customers", "/api/customers/id01", "/static", "/nothing/here", "//a/../b"}) {
        auto r = send("OPTIONS", target);
        EXPECT_EQ(r.status, 200) << target << r.raw;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_FALSE(r.header("Content-Type").has_value());
        expectCors(r);
    }
}

TEST_F(ServiceTest, AsteriskTargetIsAnsweredByTheServerWithoutCrossOriginHeaders) {
    // The absent cross-origin header distinguishes this reply from the router's own OPTIONS reply,
    // which expectCors checks elsewhere.
    auto options = send("OPTIONS", "*");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("Content-Length"), "0");
    EXPECT_FALSE(options.header("Access-Control-Allow-Origin").has_value());

    auto get = send("GET", "*");
    EXPECT_EQ(get.status, 400);
    EXPECT_EQ(get.body, "");
}

TEST_F(ServiceTest, EveryReplyCarriesADateHeader) {
    for (auto r : {send("GET", "/api/customers"), send("GET", "/static"), send("DELETE", "/api/customers"),
                   send("OPTIONS", "/x")}) {
        EXPECT_TRUE(r.header("Date").has_value()) << r.raw;
    }
}

TEST_F(ServiceTest, KeepsOneConnectionForSeveralRequests) {
    seed(1);
    testsupport::Connection conn(server.port());
    ASSERT_TRUE(conn.ok());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(conn.send(testsupport::buildRequest("GET", "/api/customers/id01")));
        auto r = conn.readResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
    }
    // The 405 must arrive on the connection that already served three lookups. Each reply is read
    // in full before the next request goes out, so responses cannot be confused.
    ASSERT_TRUE(conn.send(testsupport::buildRequest("DELETE", "/api/customers")));
    auto r = conn.readResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 405);
}

TEST_F(ServiceTest, HttpOneZeroRequestIsAnsweredAndClosed) {
    testsupport::Connection conn(server.port());
    ASSERT_TRUE(conn.send("GET /api/customers HTTP/1.0\r\n\r\n"));
    auto r = testsupport::parseResponse(conn.readUntilClose());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    // With no data file the list is an empty array, not null, and totalPages is 0 although page is
    // still 1.
    EXPECT_EQ(r->body, "{\"customers\":[],\"page\":1,\"pageSize\":10,\"total\":0,\"totalPages\":0}\n");
}

// This does not use ServiceTest, whose members would build an app before the body runs; here the
// directory's state before buildService is the thing under test.
TEST(ServiceStartup, CreatesTheFrontendDirectoryOnlyWhenMissing) {
    testsupport::TempDir dir;
    auto config = configIn(dir);
    server::buildService(config);
    EXPECT_TRUE(std::filesystem::is_directory(config.staticDir));
    EXPECT_EQ(std::filesystem::status(config.staticDir).permissions() & std::filesystem::perms::others_write,
              std::filesystem::perms::none);
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));

    // A regular file in its place is left alone.
    testsupport::TempDir other;
    auto config2 = configIn(other);
    testsupport::writeFile(config2.staticDir, "not a directory");
    server::buildService(config2);
    EXPECT_EQ(testsupport::readFile(config2.staticDir), "not a directory");
}

}  // namespace
}  // namespace servicetest
