#pragma once
// The route table: each route declared once, with the methods it answers,
// its path pattern, how its requests run and its handler. The router
// matches a request once, from its head, and hands the chosen route its
// path parameters.
//
// Patterns are exact ("/api/customers": that path only), subtrees
// ("/static/": every path that begins with it), or a parameter below a
// prefix ("/api/customers/{id}": every path below "/api/customers/"; the
// parameter is the path's next segment, up to "/" or "?"). Before matching,
// the path is put in canonical form and the client is redirected (301) when
// that differs from what it sent, or when only the form with a trailing "/"
// is registered. The exact pattern wins; else the longest subtree prefix.
//
// Within the pattern the path reaches, the route taking the method answers
// (an exact pattern inside a parameter's subtree, "/api/customers/import",
// passes the methods it does not take on to the parameter's routes). When
// no route takes the method, or the parameter would be empty, the router
// answers: 405 "Method not allowed" (no "Allow" field) for an exact or
// subtree pattern, 404 below a parameter, where the path names an item that
// is not there. Paths no pattern reaches are 404; the target "*" is 400.
//
// Thread-safety: the table must be complete before serving starts; after
// that every const member may be called from any thread at once.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/dispatch.h"
#include "http/handler.h"
#include "util/error.h"

namespace http {

struct Route {
    // The methods it answers, compared case-sensitively; empty: every method.
    std::vector<std::string> methods;
    std::string pattern;
    // How its requests run; when planner is set, it decides from the head.
    RequestPlan plan;
    Planner planner;
    RouteHandler handler;
};

class Router {
public:
    // Fails for a pattern that is empty, does not begin with "/", has a
    // parameter anywhere but in its last segment, or that overlaps a route
    // already registered (same pattern and a method in common; a subtree
    // and a parameter, or two parameter names, below the same prefix).
    util::Status handle(Route route);

    // A route for every method: planner tells how its requests run; without
    // one they run on the worker pool with their body received first.
    util::Status handle(std::string pattern, Handler handler, Planner planner = {});

    // Chooses what answers the request and how it runs. The dispatch refers
    // to this router and to r.path.
    Dispatch dispatch(const Request& r) const;

    // Routes and answers one request where the caller is; usable as a
    // Handler (copy it, or wrap std::ref).
    void serve(ResponseWriter& w, Request& r) const { dispatch(r).run(w, r); }
    void operator()(ResponseWriter& w, Request& r) const { serve(w, r); }

    // How serve() would run this request.
    RequestPlan plan(const Request& r) const { return dispatch(r).plan(); }

private:
    // The routes of one pattern key: an exact path or a subtree prefix.
    struct Group {
        std::vector<Route> routes;
        bool subtree = false;
        bool parameter = false;
        std::string parameterName;
    };
    // The route of group taking this request, if any.
    const Route* pick(const Group& group, const Request& r, PathParams& params, std::string_view key) const;
    bool redirectsToSlash(const std::string& path) const;

    std::vector<Group> groups_;
    std::unordered_map<std::string, std::size_t> patterns_;     // every pattern key -> group
    std::vector<std::pair<std::string, std::size_t>> subtrees_;  // longest first
};

}  // namespace http
