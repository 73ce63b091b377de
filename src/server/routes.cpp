#include "server/routes.h"

#include <string_view>
#include <utility>

#include "http/file_server.h"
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

http::Handler indexRoute(std::string staticDir) {
    return [file = std::move(staticDir) + "/index.html"](http::ResponseWriter& w, http::Request& r) {
        http::serveFile(w, r, file);
    };
}

http::Handler staticRoute(std::string staticDir) {
    return http::stripPrefix("/static/", http::fileServer(std::move(staticDir)));
}

}  // namespace server
