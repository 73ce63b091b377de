#pragma once
// Dispatches requests by path to registered handlers.
//
// Patterns are exact ("/api/customers": that path only) or subtrees
// ("/static/": every path that begins with it). Before matching, the path
// is put in canonical form and the client is redirected (301) when that
// differs from what it sent, or when only the form with a trailing "/" is
// registered. The exact pattern wins; else the longest subtree prefix.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "util/error.h"

namespace http {

class Router {
public:
    // Fails for a pattern that is empty, does not begin with "/", or is
    // already registered. The table must be complete before serving starts.
    // planner tells how the route's requests run; without one they run on
    // the worker pool with their body received first.
    util::Status handle(std::string pattern, Handler handler, Planner planner = {});

    // Routes one request; usable as a Handler (copy it, or wrap std::ref).
    void serve(ResponseWriter& w, Request& r) const;
    void operator()(ResponseWriter& w, Request& r) const { serve(w, r); }

    // How serve() would run this request: the chosen route's plan; the
    // router's own answers (redirects, 404, 400) run inline without a body.
    RequestPlan plan(const Request& r) const;

private:
    struct Route {
        Handler handler;
        Planner planner;
    };
    // What serve() does with a request: answer it itself, or pass it on.
    struct Decision {
        enum Kind { badTarget, redirect, notFound, routed } kind;
        std::string location;  // redirect target
        const Route* route = nullptr;
    };
    Decision decide(const Request& r) const;
    const Route* match(const std::string& path) const;
    bool redirectsToSlash(const std::string& path) const;

    std::vector<Route> handlers_;
    std::unordered_map<std::string, std::size_t> patterns_;     // every pattern -> handler
    std::vector<std::pair<std::string, std::size_t>> subtrees_;  // longest first
};

}  // namespace http
