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
    util::Status handle(std::string pattern, Handler handler);

    // Routes one request; usable as a Handler (copy it, or wrap std::ref).
    void serve(ResponseWriter& w, Request& r) const;
    void operator()(ResponseWriter& w, Request& r) const { serve(w, r); }

private:
    const Handler* match(const std::string& path) const;
    bool redirectsToSlash(const std::string& path) const;

    std::vector<Handler> handlers_;
    std::unordered_map<std::string, std::size_t> patterns_;     // every pattern -> handler
    std::vector<std::pair<std::string, std::size_t>> subtrees_;  // longest first
};

}  // namespace http
