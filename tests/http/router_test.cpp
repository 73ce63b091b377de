/*
 * Tests route matching, the router's own answers and the plans that say how a request is to be
 * run. The first tests put a router behind a test server and read real replies, so redirects, 400,
 * 404 and 405 are seen as a client sees them. The later ones build a request by hand and ask plan
 * or dispatch directly, with no server involved. Handlers answer with their own name, so the body
 * shows which route ran. Each router is filled before it is served or queried, and a registration
 * reports refusal by returning false.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/replies.h"
#include "http/url.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

using testsupport::buildRequest;
using testsupport::Response;
using testsupport::roundTrip;

// A route table shaped like the service's: each route answers with its name
// and what it saw, so a test can tell which one ran.
http::Handler named(std::string name) {
    // The name is captured by value because the handler is stored in the router and runs long
    // after this call has returned.
    return [name](http::ResponseWriter& w, http::Request& r) {
        w.header().set("Content-Type", "text/plain");
        // The path is printed as the router sees it, decoded, and the query is added raw. A "?" in
        // the body can therefore come from either: "/api/customers/%3Fx" has no query and still
        // prints "/api/customers/?x".
        w.write(name + " " + r.method + " " + r.path + (r.hasQuery ? "?" + r.rawQuery : ""));
    };
}

http::Router serviceLikeRouter() {
    http::Router router;
    // EXPECT is used and not ASSERT, because a fatal assertion returns without a value and this
    // function must return a router. The route takes every method, so the handler itself turns
    // down all but GET and POST.
    EXPECT_TRUE(router.handle("/api/customers", [](http::ResponseWriter& w, http::Request& r) {
        if (r.method != "GET" && r.method != "POST") {
            http::writeError(w, "Method not allowed", 405);
            return;
        }
        named("customers")(w, r);
    }));
    // The final slash makes this a subtree. The same path without the slash has its own route
    // above, so it is answered directly and not redirected here, unlike "/static".
    EXPECT_TRUE(router.handle("/api/customers/", named("item")));
    EXPECT_TRUE(router.handle("/static/", named("static")));
    // Takes paths that no longer pattern matches, which is why "/api" and "/staticfile" answer as
    // index and not with 404.
    EXPECT_TRUE(router.handle("/", named("index")));
    return router;
}

class RouterTest : public ::testing::Test {
protected:
    // Sets a header before routing, as a wrapper in front of the router does.
    RouterTest()
        : server_([router = serviceLikeRouter()](http::ResponseWriter& w, http::Request& r) {
              // Marks replies that passed through this handler. Tests look for the field to see
              // that the router keeps earlier headers, and for its absence to see that the server
              // answered alone.
              w.header().set("X-Before", "kept");
              // The router lives inside the lambda, which is not mutable, so serve has to work on
              // a const router.
              router.serve(w, r);
          }) {}

    std::optional<Response> send(const std::string& method, const std::string& target) {
        // A HEAD reply can state a length with no bytes after it, so the reader is told not to
        // wait for a body.
        return roundTrip(server_.port(), buildRequest(method, target), method == "HEAD");
    }

    testsupport::TestServer server_;
};

struct RouteCase {
    std::string method;
    std::string target;
    std::string body;  // what the chosen route answered
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

// The fixture already derives from Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class RouteTable : public RouterTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTable, PicksTheRoute) {
    const auto& c = GetParam();
    auto r = send(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RouteTable,
    ::testing::Values(RouteCase{"GET", "/api/customers", "customers GET /api/customers"},
                      RouteCase{"POST", "/api/customers?x=1", "customers POST /api/customers?x=1"},
                      RouteCase{"GET", "/api/customers/", "item GET /api/customers/"},
                      RouteCase{"GET", "/api/customers/abc", "item GET /api/customers/abc"},
                      RouteCase{"DELETE", "/api/customers/abc/more", "item DELETE /api/customers/abc/more"},
                      RouteCase{"GET", "/api/customers/%3Fx", "item GET /api/customers/?x"},
                      RouteCase{"GET", "/api/customersX", "index GET /api/customersX"},
                      RouteCase{"GET", "/api", "index GET /api"},
                      RouteCase{"GET", "/api/", "index GET /api/"},
                      RouteCase{"PUT", "/a/b/c", "index PUT /a/b/c"},
                      RouteCase{"GET", "/", "index GET /"},
                      RouteCase{"GET", "/static/", "static GET /static/"},
                      RouteCase{"get", "/static/app.js", "static get /static/app.js"},
                      RouteCase{"GET", "/staticfile", "index GET /staticfile"},
                      RouteCase{"GET", "http://example.com/api/customers", "customers GET /api/customers"},
                      RouteCase{"CONNECT", "/api/customers/x", "item CONNECT /api/customers/x"},
                      // CONNECT paths are matched as sent, not cleaned.
                      RouteCase{"CONNECT", "//api//customers", "index CONNECT //api//customers"}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

struct RedirectCase {
    std::string method;
    std::string target;
    std::string location;
};

class Redirects : public RouterTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, MovedPermanently) {
    const auto& c = GetParam();
    auto r = send(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently") << c.target;
    EXPECT_EQ(r->header("Location"), c.location) << c.target;
    EXPECT_EQ(r->header("X-Before"), "kept");
    // GET gets a small HTML link and HEAD the same type without the body. Other methods get an
    // empty reply with only the Location to follow.
    if (c.method == "GET") {
        EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r->body, "<a href=\"" + http::escapeHTML(c.location) + "\">Moved Permanently</a>.\n\n");
    } else if (c.method == "HEAD") {
        EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    } else {
        EXPECT_FALSE(r->header("Content-Type").has_value());
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->header("Content-Length"), "0");
    }
}

// A redirect adds the missing slash of a subtree, cleans the path, or does both at once, as for
// "//static". Cleaning works on the decoded path, so "/a/%2E%2E/b" becomes "/b", and the result is
// encoded again: "/a%20b/./c%3F" keeps its "%3F", which would otherwise start a query.
// "/api/customers/x/.." loses its last slash while "/api/customers/x/../" keeps it. CONNECT paths
// are not cleaned but still gain the slash.
INSTANTIATE_TEST_SUITE_P(
    Rows, Redirects,
    ::testing::Values(RedirectCase{"GET", "/static", "/static/"},
                      RedirectCase{"GET", "/static?v=2", "/static/?v=2"},
                      RedirectCase{"GET", "/static?", "/static/"},  // an empty query is dropped
                      RedirectCase{"GET", "//static", "/static/"},
                      RedirectCase{"GET", "/x/../static", "/static/"},
                      RedirectCase{"GET", "//api//customers", "/api/customers"},
                      RedirectCase{"GET", "/api/./customers?page=2&pageSize=5", "/api/customers?page=2&pageSize=5"},
                      RedirectCase{"GET", "/api/customers/./abc", "/api/customers/abc"},
                      RedirectCase{"GET", "/api/customers/x/..", "/api/customers"},
                      RedirectCase{"GET", "/api/customers/x/../", "/api/customers/"},
                      RedirectCase{"GET", "/static//", "/static/"},
                      RedirectCase{"GET", "/..", "/"},
                      RedirectCase{"GET", "/a/%2E%2E/b", "/b"},
                      RedirectCase{"GET", "/x%2F%2Fy", "/x/y"},
                      RedirectCase{"GET", "/a%20b/./c%3F", "/a%20b/c%3F"},
                      RedirectCase{"GET", "http://example.com", "/"},
                      RedirectCase{"HEAD", "/static", "/static/"},
                      RedirectCase{"POST", "/static", "/static/"},
                      RedirectCase{"DELETE", "//api//customers?x", "/api/customers?x"},
                      RedirectCase{"CONNECT", "/static", "/static/"}));

TEST_F(RouterTest, RedirectBodyEscapesTheTarget) {
    auto r = send("GET", "/static?a=\"<'&>\"");
    ASSERT_TRUE(r);
    // The header carries the target as sent, quotes and all. Only the copy inside the HTML body is
    // escaped, with numeric references for both kinds of quote.
    EXPECT_EQ(r->header("Location"), "/static/?a=\"<'&>\"");
    EXPECT_EQ(r->body, "<a href=\"/static/?a=&#34;&lt;&#39;&amp;&gt;&#34;\">Moved Permanently</a>.\n\n");
}

TEST_F(RouterTest, HeadRedirectHasNoBody) {
    testsupport::Connection c(server_.port());
    // Both requests go out together on one connection, so a stray body after the first head would
    // be read as the start of the second reply and fail the checks below.
    ASSERT_TRUE(c.send(buildRequest("HEAD", "/static") + buildRequest("GET", "/api/customers")));
    auto head = c.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 301);
    // The next reply starts right after the header block: nothing was sent for HEAD.
    auto next = c.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "customers GET /api/customers");
}

// With any method but OPTIONS, "*" does reach the handler, as the kept X-Before shows, and the
// router refuses it and ends the connection.
TEST_F(RouterTest, AsteriskTargetIsBadRequest) {
    testsupport::Connection c(server_.port());
    ASSERT_TRUE(c.send(buildRequest("GET", "*")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("X-Before"), "kept");
    EXPECT_TRUE(c.closedByPeer());

    // An HTTP/1.0 connection closes by default, so the same refusal carries no Connection field.
    auto old = roundTrip(server_.port(), buildRequest("DELETE", "*", {}, std::nullopt, "HTTP/1.0"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 400);
    EXPECT_FALSE(old->header("Connection").has_value());
}

TEST_F(RouterTest, OptionsAsteriskIsAnsweredByTheServer) {
    auto r = send("OPTIONS", "*");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_FALSE(r->header("X-Before").has_value());  // the handler never ran
    // The exact list proves that nothing else was added, not even a Content-Type.
    EXPECT_EQ(r->headerNames(), (std::vector<std::string>{"Content-Length", "Date"}));
}

// The target "example.com:443" has no path, so not even the "/" route matches it.
TEST_F(RouterTest, ConnectWithoutPathIsNotFound) {
    auto r = send("CONNECT", "example.com:443");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, MethodNotAllowedForm) {
    // Methods are compared by case, so "get" is refused although "GET" is allowed.
    for (const char* method : {"PUT", "options", "get"}) {
        auto r = send(method, "/api/customers");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.1 405 Method Not Allowed") << method;
        EXPECT_EQ(r->body, "Method not allowed\n");
        EXPECT_EQ(r->header("X-Before"), "kept");
        EXPECT_FALSE(r->header("Allow").has_value());
    }
    auto head = send("HEAD", "/api/customers");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 405);
    // "Method not allowed" has 18 characters and the newline makes 19.
    EXPECT_EQ(head->header("Content-Length"), "19");  // the length of the body a GET-like reply would have
    EXPECT_EQ(head->body, "");
}

TEST(Router, NoMatchIsNotFound) {
    http::Router router;
    ASSERT_TRUE(router.handle("/only", named("only")));
    ASSERT_TRUE(router.handle("/tree/", named("tree")));
    // std::ref makes the server call this router and not a copy. The router is declared first, so
    // it is destroyed after the server that refers to it.
    testsupport::TestServer server(std::ref(router));
    // "/only" has no final slash and so matches exactly: "/only/" is a different path. "/tre" is
    // merely the start of the text "/tree/" and is no part of that subtree.
    for (const char* target : {"/", "/other", "/only/", "/tre"}) {
        auto r = roundTrip(server.port(), buildRequest("GET", target));
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 404) << target;
        EXPECT_EQ(r->body, "404 page not found\n");
    }
    auto tree = roundTrip(server.port(), buildRequest("GET", "/tree"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->header("Location"), "/tree/");
}

TEST(Router, LongestSubtreeWins) {
    http::Router router;
    // Registered out of length order on purpose of the check: were the first or the last match to
    // win, "/a/b/c" would not answer "ab".
    ASSERT_TRUE(router.handle("/", named("root")));
    ASSERT_TRUE(router.handle("/a/b/", named("ab")));
    ASSERT_TRUE(router.handle("/a/", named("a")));
    testsupport::TestServer server(std::ref(router));
    auto body = [&](const char* target) {
        auto r = roundTrip(server.port(), buildRequest("GET", target));
        // The handler's body starts with its name and a space, so the text before the first space
        // is the route. A failed round trip gives "none", which matches no route name.
        return r ? r->body.substr(0, r->body.find(' ')) : std::string("none");
    };
    EXPECT_EQ(body("/a/b/c"), "ab");
    EXPECT_EQ(body("/a/bc"), "a");
    EXPECT_EQ(body("/ab"), "root");
}

// Refused are a path already taken, an empty pattern, one without a leading slash and a null
// handler. The caller learns of it only through the returned false.
TEST(Router, RejectsBadRegistrations) {
    http::Router router;
    EXPECT_TRUE(router.handle("/x", named("x")));
    EXPECT_FALSE(router.handle("/x", named("again")));
    EXPECT_FALSE(router.handle("", named("empty")));
    EXPECT_FALSE(router.handle("x/", named("relative")));
    EXPECT_FALSE(router.handle("/y", nullptr));
}

}  // namespace

namespace {

// Fills just what matching needs. The path is cut at "?" and not decoded, so targets given here
// should hold no escapes; the query stays in target alone. Without a "?", find gives npos and
// substr takes the whole target.
http::Request requestFor(std::string method, std::string target) {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.rawPath = r.path;
    return r;
}

TEST(Router, PlansFollowTheRouteTheRequestReaches) {
    constexpr http::RequestPlan kBody{false, true};
    constexpr http::RequestPlan kPoolOnly{false, false};
    http::Router router;
    // The planner sees the request before the handler runs, so one route can answer GET inline and
    // ask for the body on POST.
    ASSERT_TRUE(router.handle("/api/items", named("items"),
                              [=](const http::Request& r) { return r.method == "POST" ? kBody : http::kInlinePlan; }));
    ASSERT_TRUE(router.handle("/files/", named("files"), [=](const http::Request&) { return kPoolOnly; }));
    ASSERT_TRUE(router.handle("/plain", named("plain")));

    struct Case {
        const char* method;
        const char* target;
        http::RequestPlan want;
    };
    // The plan belongs to the answer the request will get, not to the path it would clean to. POST
    // "/files/../api/items" is planned inline because the reply is a redirect, although a POST to
    // "/api/items" itself wants its body.
    for (const Case& c : {Case{"GET", "/api/items", http::kInlinePlan}, Case{"POST", "/api/items", kBody},
                          Case{"GET", "/files/a.txt", kPoolOnly},
                          // The router's own answers: redirects, 404 and "*".
                          Case{"POST", "/files", http::kInlinePlan}, Case{"POST", "/files/../api/items", http::kInlinePlan},
                          Case{"POST", "/nowhere", http::kInlinePlan}, Case{"POST", "*", http::kInlinePlan},
                          // A route without a planner: pool, body first.
                          Case{"GET", "/plain", http::RequestPlan{}}}) {
        http::RequestPlan got = router.plan(requestFor(c.method, c.target));
        EXPECT_EQ(got.onIoThread, c.want.onIoThread) << c.method << " " << c.target;
        EXPECT_EQ(got.readsBody, c.want.readsBody) << c.method << " " << c.target;
    }
}

}  // namespace

namespace {

// Routes declared with methods and a parameter, as the service declares
// them; each answers with its name and the parameter it was handed.
http::RouteHandler answering(std::string name) {
    // Routes without a parameter receive an empty value and print the name alone. With one, the
    // "get" route prints "get id=a1" for "/items/a1".
    return [name](http::ResponseWriter& w, http::Request&, const http::PathParams& p) {
        w.write(name + (p.value.empty() ? "" : " " + std::string(p.name) + "=" + std::string(p.value)));
    };
}

// Each route gives, by position, its methods, pattern, fixed plan, optional planner and handler.
// HEAD is not implied by GET: "/items.csv" lists both, while HEAD on "/items" is refused with 405.
http::Router methodRouter() {
    http::Router router;
    using R = http::Route;
    EXPECT_TRUE(router.handle(R{{"GET"}, "/items", http::kSharedCheckPlan, {}, answering("list")}));
    EXPECT_TRUE(router.handle(R{{"POST"}, "/items", http::kPoolWithBodyPlan, {}, answering("create")}));
    EXPECT_TRUE(router.handle(R{{"POST"}, "/items/import", http::kPoolWithBodyPlan, {}, answering("import")}));
    EXPECT_TRUE(router.handle(R{{"GET"}, "/items/{id}", http::kSharedCheckPlan, {}, answering("get")}));
    EXPECT_TRUE(router.handle(R{{"PUT", "PATCH"}, "/items/{id}", http::kPoolWithBodyPlan, {}, answering("change")}));
    EXPECT_TRUE(router.handle(R{{"GET", "HEAD"}, "/items.csv", http::kPoolPlan, {}, answering("export")}));
    // An empty method list means every method. The planner decides here, so the plan before it is
    // left at its default.
    EXPECT_TRUE(router.handle(R{{}, "/", {}, [](const http::Request&) { return http::kInlinePlan; }, answering("index")}));
    return router;
}

struct DispatchCase {
    const char* method;
    const char* path;
    int status;
    std::string body;
    bool onIoThread;
    bool readsBody;
};

class MethodRoutes : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(MethodRoutes, AreMatchedOnceWithTheirParameter) {
    // Static, so all rows share one router built on first use. It is const, which dispatch and run
    // must respect.
    static const http::Router router = methodRouter();
    const DispatchCase& c = GetParam();
    http::Request r = requestFor(c.method, c.path);
    // One lookup yields both the plan and the handler to run, so the two cannot come from
    // different routes.
    const http::Dispatch d = router.dispatch(r);
    http::ResponseWriter w;
    d.run(w, r);
    // A handler that only writes a body leaves the status unset, which counts as 200.
    EXPECT_EQ(w.wroteHeader() ? w.status() : 200, c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(d.plan().onIoThread, c.onIoThread);
    EXPECT_EQ(d.plan().readsBody, c.readsBody);
}

// A path below "/items/" does not fall back to the "/" route, even though that takes every method:
// "/items/" has an empty parameter and gives 404. "/items/import" sits in the parameter's subtree
// too, so a DELETE there ends in 404, while a DELETE on the fixed path "/items" gives 405.
INSTANTIATE_TEST_SUITE_P(
    Table, MethodRoutes,
    ::testing::Values(
        DispatchCase{"GET", "/items", 200, "list", true, false},
        DispatchCase{"POST", "/items", 200, "create", false, true},
        // Other methods on a fixed path: 405, answered inline.
        DispatchCase{"DELETE", "/items", 405, "Method not allowed\n", true, false},
        DispatchCase{"HEAD", "/items", 405, "Method not allowed\n", true, false},
        DispatchCase{"get", "/items", 405, "Method not allowed\n", true, false},
        DispatchCase{"GET", "/items/a1", 200, "get id=a1", true, false},
        DispatchCase{"PATCH", "/items/a1", 200, "change id=a1", false, true},
        // The parameter is the next segment, cut at "/" or "?".
        DispatchCase{"GET", "/items/a1/more", 200, "get id=a1", true, false},
        DispatchCase{"GET", "/items/a1?x", 200, "get id=a1", true, false},
        // A literal inside the parameter's subtree takes its own methods and
        // passes the others on to the parameter's routes.
        DispatchCase{"POST", "/items/import", 200, "import", false, true},
        DispatchCase{"GET", "/items/import", 200, "get id=import", true, false},
        DispatchCase{"DELETE", "/items/import", 404, "404 page not found\n", true, false},
        // Below a parameter, what no route takes names no item: 404.
        DispatchCase{"DELETE", "/items/a1", 404, "404 page not found\n", true, false},
        DispatchCase{"GET", "/items/", 404, "404 page not found\n", true, false},
        DispatchCase{"GET", "/items/?x", 404, "404 page not found\n", true, false},
        DispatchCase{"HEAD", "/items.csv", 200, "export", false, false},
        DispatchCase{"PUT", "/items.csv", 405, "Method not allowed\n", true, false},
        // A route for every method, planned from the head.
        DispatchCase{"PUT", "/other", 200, "index", true, false}));

TEST(Router, RejectsOverlappingRoutes) {
    http::Router router;
    using R = http::Route;
    auto any = answering("x");
    ASSERT_TRUE(router.handle(R{{"GET"}, "/a", {}, {}, any}));
    EXPECT_TRUE(router.handle(R{{"POST"}, "/a", {}, {}, any}));
    // PUT is still free on this path, but one method already taken refuses the whole route.
    EXPECT_FALSE(router.handle(R{{"GET", "PUT"}, "/a", {}, {}, any}));
    // Taking every method overlaps with the GET and POST routes already there.
    EXPECT_FALSE(router.handle(R{{}, "/a", {}, {}, any}));
    ASSERT_TRUE(router.handle(R{{"GET"}, "/b/{id}", {}, {}, any}));
    EXPECT_FALSE(router.handle(R{{"POST"}, "/b/", {}, {}, any}));  // a subtree where a parameter is
    // A different parameter name does not make a different path.
    EXPECT_FALSE(router.handle(R{{"GET"}, "/b/{other}", {}, {}, any}));
    // A parameter has to be the whole last segment, with a name between matched braces, and the
    // pattern must start with a slash. Each entry breaks one of these rules.
    for (const char* bad : {"/c/{id}/d", "/c/x{id}", "/c/{}", "/c/{id", "/c/id}", "c/{id}"}) {
        EXPECT_FALSE(router.handle(R{{"GET"}, bad, {}, {}, any})) << bad;
    }
    EXPECT_FALSE(router.handle(R{{"GET"}, "/d", {}, {}, nullptr}));
}

}  // namespace
