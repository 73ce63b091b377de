#include "server/routes.h"

#include <string_view>
#include <utility>

#include "http/replies.h"

namespace server {

namespace {

constexpr std::string_view kItemPrefix = "/api/customers/";

void notFound(http::ResponseWriter& w) { http::writeError(w, "404 page not found", 404); }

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
        if (!path.starts_with(kItemPrefix) || path.size() == kItemPrefix.size()) {
            notFound(w);
            return;
        }
        std::string_view id = std::string_view(path).substr(kItemPrefix.size());
        id = id.substr(0, id.find('?'));
        if (id.empty()) {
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

// The front-end's files are not served yet: both front-end routes answer 404.
http::Handler indexRoute(std::string staticDir) {
    return [staticDir = std::move(staticDir)](http::ResponseWriter& w, http::Request&) { notFound(w); };
}

http::Handler staticRoute(std::string staticDir) {
    return [staticDir = std::move(staticDir)](http::ResponseWriter& w, http::Request&) { notFound(w); };
}

}  // namespace server
