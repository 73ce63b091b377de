/*
 * Builds the three kinds of answer and plays them back. Each factory fills the fields that run()
 * reads for its kind, so run() dereferences handler_ or route_ without a null check. run() sets
 * the common fields first, then either calls the handler and returns, or leaves the first switch
 * to write one of the router's own replies.
 */
#include "http/dispatch.h"

#include "http/replies.h"

namespace http {

Dispatch Dispatch::toHandler(const Handler& handler, RequestPlan plan) {
    Dispatch d(Kind::handler, plan);
    d.handler_ = &handler;
    return d;
}

Dispatch Dispatch::toRoute(const RouteHandler& handler, PathParams params, RequestPlan plan) {
    Dispatch d(Kind::route, plan);
    d.route_ = &handler;
    d.params_ = params;
    return d;
}

Dispatch Dispatch::reply(Reply kind, std::string location) {
    Dispatch d(Kind::reply, kInlinePlan);
    d.reply_ = kind;
    d.location_ = std::move(location);
    return d;
}

void Dispatch::run(ResponseWriter& w, Request& r) const {
    if (headers_ != nullptr) {
        for (const auto& [name, value] : headers_->fields()) w.header().set(name, value);
    }
    switch (kind_) {
        case Kind::handler:
            (*handler_)(w, r);
            return;
        case Kind::route:
            (*route_)(w, r, params_);
            return;
        case Kind::reply:
            break;
    }
    switch (reply_) {
        case Reply::notFound:
            writeError(w, "404 page not found", 404);
            return;
        case Reply::methodNotAllowed:
            writeError(w, "Method not allowed", 405);
            return;
        case Reply::badTarget:
            // HTTP/1.1 connections persist unless told otherwise, so there the closing has to be
            // spelled out.
            if (r.atLeastHTTP11()) w.header().set("Connection", "close");
            w.writeHeader(400);
            return;
        case Reply::redirect:
            writeRedirect(w, r, location_, 301);
            return;
    }
}

}  // namespace http
