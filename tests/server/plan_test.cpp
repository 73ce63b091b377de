// How the service runs each kind of request: memory reads and files inline
// on the I/O thread, changes and directory listings on the worker pool,
// bodies only where read.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace servicetest {
namespace {

// Each row pairs a request's method, target and headers with the thread and body choice expected
// for it. The test builds the request by hand and asks the planner directly, so no row's request
// passes through the socket. The fixture still starts a whole service per row, because the planner
// belongs to the built app. No body is supplied, so the plan has to follow from the request line
// and headers.
struct PlanCase {
    std::string method;
    std::string target;
    Headers headers;
    bool onIoThread;
    bool readsBody;
};

// gtest finds this by argument-dependent lookup, so it must stay in PlanCase's namespace for
// failures to print the request.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

class Plans : public ServiceTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(Plans, MatchTheRouteTheRequestReaches) {
    const PlanCase& c = GetParam();
    http::Request r;
    r.method = c.method;
    r.target = c.target;
    // Without a "?" find returns npos and the whole target becomes the path.
    // "/api/customers?page=2" gives "/api/customers" here and "page=2" below, with nothing
    // percent-decoded.
    r.path = c.target.substr(0, c.target.find('?'));
    r.rawPath = r.path;
    if (auto q = c.target.find('?'); q != std::string::npos) {
        r.rawQuery = c.target.substr(q + 1);
        r.hasQuery = true;
    }
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    http::RequestPlan plan = app.planner(r);
    EXPECT_EQ(plan.onIoThread, c.onIoThread);
    EXPECT_EQ(plan.readsBody, c.readsBody);
}

const Headers kForm = {{"Content-Type", "multipart/form-data; boundary=b"}};

// Paging alone keeps a listing inline, while a search word, type, sort or facets moves it to the
// pool. A blank search ("+" stands for a space) with an empty sort still counts as a plain
// listing.
INSTANTIATE_TEST_SUITE_P(
    Table, Plans,
    ::testing::Values(PlanCase{"GET", "/api/customers?page=2", {}, true, false},
                      PlanCase{"GET", "/api/customers?page=2&q=+&sort=", {}, true, false},
                      PlanCase{"GET", "/api/customers?sort=nope", {}, true, false},
                      PlanCase{"GET", "/api/customers?q=word", {}, false, false},
                      PlanCase{"GET", "/api/customers?type=Bug", {}, false, false},
                      PlanCase{"GET", "/api/customers?sort=-createdAt", {}, false, false},
                      PlanCase{"GET", "/api/customers?facets=type", {}, false, false},
                      PlanCase{"OPTIONS", "/api/customers/x", {}, true, false},
                      PlanCase{"OPTIONS", "/static/a.js", {}, true, false},
                      PlanCase{"PATCH", "/api/customers", {}, true, false},
                      PlanCase{"GET", "/api/customers/abc", {}, true, false},
                      PlanCase{"HEAD", "/api/customers/abc", {}, true, false},
                      PlanCase{"PUT", "/api/customers/", {}, true, false},
                      PlanCase{"GET", "/api/customers/../x", {}, true, false},
                      PlanCase{"POST", "/api/customers", {}, false, true},
                      PlanCase{"PUT", "/api/customers/abc", {}, false, true},
                      PlanCase{"DELETE", "/api/customers/abc", {}, false, false},
                      PlanCase{"POST", "/api/customers/import", kForm, false, true},
                      // Answered 400 before the body is read.
                      PlanCase{"POST", "/api/customers/import", {}, true, false},
                      PlanCase{"POST", "/api/customers/import?a=%zz", kForm, true, false},
                      PlanCase{"GET", "/static/app.js", {}, true, false},
                      PlanCase{"POST", "/anything", {}, true, false},
                      PlanCase{"GET", "/static/", {}, false, false},
                      PlanCase{"GET", "/static/sub/", {}, false, false}));

}  // namespace
}  // namespace servicetest
