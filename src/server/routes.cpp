#include "server/routes.h"

#include <string_view>
#include <utility>

#include "find/request.h"
#include "http/file_server.h"

namespace server {

namespace {

using http::PathParams;
using http::Request;
using http::RequestPlan;
using http::ResponseWriter;

// A list that searches, filters, sorts or counts may take a while over a
// large store (the first one builds the index): it runs on a worker, so the
// I/O thread's other connections are not held up. A plain page answers
// from the store's memory, sharing its freshness check with neighbours.
RequestPlan listPlan(const Request& r) {
    if (auto request = find::parseFindRequest(r.rawQuery); request && !request->plain()) return http::kPoolPlan;
    return http::kSharedCheckPlan;
}

// An import whose head it refuses is answered at once, before the body.
RequestPlan importPlan(const Request& r) {
    return handlers::importHeadAcceptable(r) ? http::kPoolWithBodyPlan : http::kInlinePlan;
}

// A file is opened and checked inline, as its body is sent from the I/O
// thread anyway; a hand-off to a worker costs more than the open itself.
// A path ending in "/" names a directory, whose listing may be long.
RequestPlan filePlan(const Request& r) { return r.path.ends_with('/') ? http::kPoolPlan : http::kInlinePlan; }

// For a store that may make its caller wait: what would run inline runs on
// the worker pool (still without its body).
RequestPlan offIoThread(RequestPlan plan) { return plan.onIoThread ? http::kPoolPlan : plan; }

http::Route storeRoute(bool mayBlock, std::vector<std::string> methods, std::string pattern, RequestPlan plan,
                       http::Planner planner, http::RouteHandler handler) {
    if (mayBlock) {
        plan = offIoThread(plan);
        if (planner) planner = [inner = std::move(planner)](const Request& r) { return offIoThread(inner(r)); };
    }
    return http::Route{std::move(methods), std::move(pattern), plan, std::move(planner), std::move(handler)};
}

http::RouteHandler withoutParams(http::Handler handler) {
    return [handler = std::move(handler)](ResponseWriter& w, Request& r, const PathParams&) { handler(w, r); };
}

const http::Headers& crossOriginHeaders() {
    static const http::Headers fields = [] {
        http::Headers h;
        h.set("Access-Control-Allow-Origin", "*");
        h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
        return h;
    }();
    return fields;
}

}  // namespace

std::vector<http::Route> serviceRoutes(const RouteTargets& t) {
    auto customers = t.customers;
    auto exports = t.exports;
    const bool db = t.storeMayBlock;
    const std::string index = t.staticDir + "/index.html";
    return {
        // Customers: the list from memory (a search on a worker), a
        // creation with its body on a worker.
        storeRoute(db, {"GET"}, "/api/customers", {}, listPlan,
                   [customers](ResponseWriter& w, Request& r, const PathParams&) { customers->GetCustomers(w, r); }),
        storeRoute(db, {"POST"}, "/api/customers", http::kPoolWithBodyPlan, {},
                   [customers](ResponseWriter& w, Request& r, const PathParams&) { customers->CreateCustomer(w, r); }),
        storeRoute(db, {"POST"}, "/api/customers/import", {}, importPlan,
                   [customers](ResponseWriter& w, Request& r, const PathParams&) { customers->ImportCustomers(w, r); }),
        // One customer: a lookup from memory, a change with its body and a
        // deletion on a worker.
        storeRoute(db, {"GET"}, "/api/customers/{id}", http::kSharedCheckPlan, {},
                   [customers](ResponseWriter& w, Request& r, const PathParams& p) {
                       customers->GetCustomerByID(w, r, std::string(p.value));
                   }),
        storeRoute(db, {"PUT"}, "/api/customers/{id}", http::kPoolWithBodyPlan, {},
                   [customers](ResponseWriter& w, Request& r, const PathParams& p) {
                       customers->UpdateCustomer(w, r, std::string(p.value));
                   }),
        storeRoute(db, {"DELETE"}, "/api/customers/{id}", http::kPoolPlan, {},
                   [customers](ResponseWriter& w, Request& r, const PathParams& p) {
                       customers->DeleteCustomer(w, r, std::string(p.value));
                   }),
        // Exports write their file on a worker; HEAD answers the same
        // without the body.
        http::Route{{"GET", "HEAD"}, "/api/customers.csv", http::kPoolPlan, {},
                    [exports](ResponseWriter& w, Request& r, const PathParams&) { exports->ExportCsv(w, r); }},
        http::Route{{"GET", "HEAD"}, "/api/customers.xlsx", http::kPoolPlan, {},
                    [exports](ResponseWriter& w, Request& r, const PathParams&) { exports->ExportWorkbook(w, r); }},
        // The front-end, for every method (the file server answers each).
        http::Route{{}, "/static/", {}, filePlan,
                    withoutParams(http::stripPrefix("/static/", http::fileServer(t.staticDir)))},
        http::Route{{}, "/", {}, filePlan,
                    [index](ResponseWriter& w, Request& r, const PathParams&) { http::serveFile(w, r, index); }},
    };
}

http::Dispatcher withCrossOrigin(std::shared_ptr<const http::Router> router) {
    static const http::Handler preflight = [](ResponseWriter& w, Request&) { w.writeHeader(200); };
    return [router = std::move(router)](const Request& r) {
        http::Dispatch d = r.method == "OPTIONS" ? http::Dispatch::toHandler(preflight, http::kInlinePlan)
                                                 : router->dispatch(r);
        d.withHeaders(&crossOriginHeaders());
        return d;
    };
}

}  // namespace server
