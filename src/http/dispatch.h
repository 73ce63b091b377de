#pragma once
// What answers one request and how it runs, chosen once per request from
// its head, before any body byte is read: a route with the parameters its
// pattern took from the path, a plain handler, or one of the router's own
// answers (redirect, 404, 405, 400).
//
// Lifetimes: a Dispatch refers to the handler it names (owned by whoever
// dispatched, which must outlive it), to the request's path (its
// parameters are views into Request::path), and to the common fields given
// to withHeaders(). Use it for the request it was made for, then drop it.
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// The part of the path a route's "{name}" stood for.
struct PathParams {
    std::string_view name;
    std::string_view value;  // a view into Request::path

    // The value of the parameter called n; empty when there is none.
    std::string_view get(std::string_view n) const { return n == name ? value : std::string_view(); }
};

// A route's handler: a Handler that is also handed its path parameters.
using RouteHandler = std::function<void(ResponseWriter&, Request&, const PathParams&)>;

class Dispatch {
public:
    // Answers the router gives itself.
    enum class Reply {
        notFound,          // 404 "404 page not found"
        methodNotAllowed,  // 405 "Method not allowed" (no "Allow" field)
        badTarget,         // 400 without a body, closing, for the target "*"
        redirect,          // 301 to location
    };

    static Dispatch toHandler(const Handler& handler, RequestPlan plan);
    static Dispatch toRoute(const RouteHandler& handler, PathParams params, RequestPlan plan);
    // Router answers run inline and never read the body.
    static Dispatch reply(Reply kind, std::string location = {});

    const RequestPlan& plan() const { return plan_; }
    const PathParams& params() const { return params_; }

    // Fields set on the reply before the answer runs (a handler may still
    // change them); fields must outlive the dispatch.
    Dispatch& withHeaders(const Headers* fields) {
        headers_ = fields;
        return *this;
    }

    // Writes the answer. Where it runs is the plan's business.
    void run(ResponseWriter& w, Request& r) const;

private:
    enum class Kind { handler, route, reply };
    Dispatch(Kind kind, RequestPlan plan) : kind_(kind), plan_(plan) {}

    Kind kind_;
    RequestPlan plan_;
    const Handler* handler_ = nullptr;
    const RouteHandler* route_ = nullptr;
    PathParams params_;
    Reply reply_ = Reply::notFound;
    std::string location_;
    const Headers* headers_ = nullptr;
};

// Chooses the dispatch of a request. It runs on an I/O thread: it must be
// cheap and must not block; several I/O threads call it at once.
using Dispatcher = std::function<Dispatch(const Request&)>;

}  // namespace http
