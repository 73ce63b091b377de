#include "server/routes.h"

#include <string_view>
#include <utility>

#include "find/request.h"
#include "http/file_server.h"
#include "http/query.h"
#include "http/replies.h"

namespace server {

namespace {

constexpr std::string_view kItemPrefix = "/api/customers/";

void notFound(http::ResponseWriter& w) { http::writeError(w, "404 page not found", 404); }

constexpr http::RequestPlan kPoolWithBody{false, true};
constexpr http::RequestPlan kPoolWithoutBody{false, false};

// The identifier part of an item path, cut before its first "?"; empty when
// the path names none.
std::string_view itemIdentifier(std::string_view path) {
    if (!path.starts_with(kItemPrefix)) return {};
    std::string_view id = path.substr(kItemPrefix.size());
    return id.substr(0, id.find('?'));
}

}  // namespace

http::Handler corsMiddleware(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        auto& h = w.header();
        h.set("Access-Control-Allow-Origin", "*");
        h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
        if (r.method == "OPTIONS") {
            w.writeHeader(200);
            return;
        }
        next(w, r);
    };
}

http::Planner corsPlanner(http::Planner next) {
    return [next = std::move(next)](const http::Request& r) {
        if (r.method == "OPTIONS") return http::kInlinePlan;
        return next(r);
    };
}

// Reads of the store share the check that its file is unchanged.
bool readsStore(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

http::RequestPlan customersPlan(const http::Request& r) {
    if (r.method == "POST") return kPoolWithBody;
    if (!readsStore(r)) return http::kInlinePlan;
    // A search, sort or count may take a while over a large store (the first
    // one builds the index): it runs on a worker, so the I/O thread's other
    // connections are not held up.
    if (auto request = find::parseFindRequest(r.rawQuery); request && !request->plain()) return kPoolWithoutBody;
    return http::kSharedCheckPlan;
}

http::RequestPlan customerItemPlan(const http::Request& r) {
    if (r.path == "/api/customers/import" && r.method == "POST") {
        // The import answers a bad query or a missing type before it reads.
        if (!r.headers.has("Content-Type") || !http::parseQueryStrict(r.rawQuery)) return http::kInlinePlan;
        return kPoolWithBody;
    }
    if (itemIdentifier(r.path).empty()) return http::kInlinePlan;
    if (r.method == "PUT") return kPoolWithBody;
    if (r.method == "DELETE") return kPoolWithoutBody;
    return readsStore(r) ? http::kSharedCheckPlan : http::kInlinePlan;
}

http::RequestPlan exportPlan(const http::Request& r) {
    return readsStore(r) ? kPoolWithoutBody : http::kInlinePlan;
}

http::Planner offIoThread(http::Planner plan) {
    return [plan = std::move(plan)](const http::Request& r) {
        http::RequestPlan p = plan(r);
        return p.onIoThread ? kPoolWithoutBody : p;
    };
}

http::RequestPlan filePlan(const http::Request& r) {
    // A file is opened and checked inline, as its body is sent from the I/O
    // thread anyway; a hand-off to a worker costs more than the open itself.
    // A path ending in "/" names a directory, whose listing may be long.
    return r.path.ends_with('/') ? kPoolWithoutBody : http::kInlinePlan;
}

http::Handler customersRoute(std::shared_ptr<handlers::CustomerHandler> handler) {
    return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
        if (r.method == "GET") {
            handler->GetCustomers(w, r);
        } else if (r.method == "POST") {
            handler->CreateCustomer(w, r);
        } else {
            http::writeError(w, "Method not allowed", 405);
        }
    };
}

http::Handler customerItemRoute(std::shared_ptr<handlers::CustomerHandler> handler) {
    return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
        const std::string& path = r.path;
        if (path == "/api/customers/import" && r.method == "POST") {
            handler->ImportCustomers(w, r);
            return;
        }
        if (itemIdentifier(path).empty()) {
            notFound(w);
            return;
        }
        if (r.method == "GET") {
            handler->GetCustomerByID(w, r);
        } else if (r.method == "PUT") {
            handler->UpdateCustomer(w, r);
        } else if (r.method == "DELETE") {
            handler->DeleteCustomer(w, r);
        } else {
            notFound(w);
        }
    };
}

http::Handler exportRoute(std::shared_ptr<handlers::ExportHandler> handler, bool workbook) {
    return [handler = std::move(handler), workbook](http::ResponseWriter& w, http::Request& r) {
        if (!readsStore(r)) {
            http::writeError(w, "Method not allowed", 405);
        } else if (workbook) {
            handler->ExportWorkbook(w, r);
        } else {
            handler->ExportCsv(w, r);
        }
    };
}

http::Handler indexRoute(std::string staticDir) {
    return [file = std::move(staticDir) + "/index.html"](http::ResponseWriter& w, http::Request& r) {
        http::serveFile(w, r, file);
    };
}

http::Handler staticRoute(std::string staticDir) {
    return http::stripPrefix("/static/", http::fileServer(std::move(staticDir)));
}

}  // namespace server
