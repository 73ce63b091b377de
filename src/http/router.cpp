/*
 * Keeps routes in groups, one per pattern key, and finds a request's group by hash lookup first
 * and then by a scan of subtree prefixes. handle() splits the pattern, rejects overlaps and fills
 * groups_, patterns_ and subtrees_, the latter two holding indexes into groups_. dispatch()
 * settles redirects before any lookup, then has pick() choose a route by method. It changes
 * nothing in the table.
 */
#include "http/router.h"

#include <algorithm>

#include "http/url.h"

namespace http {

namespace {

// The query is appended as it was received, not escaped again; an empty one leaves no "?" behind.
std::string redirectTarget(std::string_view path, const Request& r) {
    std::string url = escapePath(path);
    if (!r.rawQuery.empty()) url.append("?").append(r.rawQuery);
    return url;
}

bool takesMethod(const Route& route, const std::string& method) {
    return route.methods.empty() || std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end();
}

bool methodsOverlap(const Route& a, const Route& b) {
    if (a.methods.empty() || b.methods.empty()) return true;
    return std::any_of(a.methods.begin(), a.methods.end(), [&](const std::string& m) { return takesMethod(b, m); });
}

// A pattern split into the key it is found by and its parameter's name.
struct PatternParts {
    std::string key;
    std::string parameter;  // empty: none
};

util::Result<PatternParts> splitPattern(const std::string& pattern) {
    auto invalid = [&] { return util::fail("http: invalid pattern \"" + pattern + "\""); };
    if (pattern.empty() || pattern.front() != '/') return invalid();
    // The first character is "/", so a brace found here is at index 1 or later and open - 1 below
    // stays in range.
    const std::size_t open = pattern.find('{');
    if (open == std::string::npos) {
        if (pattern.find('}') != std::string::npos) return invalid();
        return PatternParts{pattern, {}};
    }
    // "{name}" must be the whole last segment.
    if (pattern[open - 1] != '/' || pattern.back() != '}' || pattern.find_first_of("{}/", open + 1) != pattern.size() - 1 ||
        open + 2 >= pattern.size()) {
        return invalid();
    }
    // For "/api/customers/{id}", open is 15 and the size 19: the key is the 15 characters
    // "/api/customers/" and the name is 19 - 15 - 2 = 2 characters, "id".
    return PatternParts{pattern.substr(0, open), pattern.substr(open + 1, pattern.size() - open - 2)};
}

}  // namespace

// All checks come before the first change to the table, so a failed registration leaves it as it
// was.
util::Status Router::handle(Route route) {
    auto parts = splitPattern(route.pattern);
    if (!parts) return std::unexpected(parts.error());
    if (!route.handler) return util::fail("http: nil handler");
    const bool parameter = !parts->parameter.empty();
    const bool subtree = parts->key.back() == '/';

    auto found = patterns_.find(parts->key);
    if (found != patterns_.end()) {
        Group& group = groups_[found->second];
        // A group has a single parameter setting and name, which pick() applies to all its routes,
        // so a route that differs in either cannot join. Disjoint methods let the order of
        // registration not matter.
        const bool overlaps = group.parameter != parameter || group.parameterName != parts->parameter ||
                              std::any_of(group.routes.begin(), group.routes.end(),
                                          [&](const Route& other) { return methodsOverlap(other, route); });
        if (overlaps) return util::fail("http: multiple registrations for " + route.pattern);
        group.routes.push_back(std::move(route));
        return {};
    }
    Group group;
    group.subtree = subtree;
    group.parameter = parameter;
    group.parameterName = std::move(parts->parameter);
    group.routes.push_back(std::move(route));
    groups_.push_back(std::move(group));
    const std::size_t index = groups_.size() - 1;
    if (subtree) {
        // Inserting before the first shorter key keeps the list longest first, which dispatch()
        // relies on. Keys of equal length may stand in either order, since a path cannot begin
        // with two different ones.
        auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                               [&](const auto& s) { return s.first.size() < parts->key.size(); });
        subtrees_.insert(at, {parts->key, index});
    }
    // Moves the key away, so it must come after the subtree insertion that copies it.
    patterns_.emplace(std::move(parts->key), index);
    return {};
}

util::Status Router::handle(std::string pattern, Handler handler, Planner planner) {
    // Checked before wrapping: the lambda below makes a non-empty route handler even around an
    // empty one, so the other overload could not notice.
    if (!handler) return util::fail("http: nil handler");
    Route route;
    route.pattern = std::move(pattern);
    route.planner = std::move(planner);
    route.handler = [handler = std::move(handler)](ResponseWriter& w, Request& r, const PathParams&) { handler(w, r); };
    return handle(std::move(route));
}

bool Router::redirectsToSlash(const std::string& path) const {
    // A path registered exactly is served as it is, even when its slash form exists too.
    if (path.empty() || path.back() == '/' || patterns_.contains(path)) return false;
    // Every pattern ending in "/" is a subtree: look for path + "/" there
    // without building it.
    return std::any_of(subtrees_.begin(), subtrees_.end(), [&](const auto& s) {
        const std::string& pattern = s.first;
        // "/static" has 7 characters and "/static/" has 8; as subtree keys end in "/", a length of
        // one more plus the common prefix proves the match.
        return pattern.size() == path.size() + 1 && pattern.starts_with(path);
    });
}

const Route* Router::pick(const Group& group, const Request& r, PathParams& params, std::string_view key) const {
    if (group.parameter) {
        std::string_view value = std::string_view(r.path).substr(key.size());
        // With key "/api/customers/", the path "/api/customers/42/orders" gives "42". The value is
        // a view into r.path, so no copy is made here.
        value = value.substr(0, value.find_first_of("/?"));
        if (value.empty()) return nullptr;
        params = PathParams{group.parameterName, value};
    }
    for (const Route& route : group.routes) {
        if (takesMethod(route, r.method)) return &route;
    }
    return nullptr;
}

Dispatch Router::dispatch(const Request& r) const {
    if (r.target == "*") return Dispatch::reply(Dispatch::Reply::badTarget);

    const std::string* path = &r.path;
    std::string canonical;
    if (r.method != "CONNECT" && !isCleanURLPath(r.path)) {
        canonical = cleanURLPath(r.path);
        path = &canonical;
    }
    // Tested on the cleaned path and before the plain redirect, so a request needing both
    // corrections gets one redirect instead of two.
    if (redirectsToSlash(*path)) return Dispatch::reply(Dispatch::Reply::redirect, redirectTarget(*path + "/", r));
    // The pointer has moved only if the path was cleaned. Past this point r.path itself is used
    // for matching, so parameter views never point into the local canonical string.
    if (path != &r.path) return Dispatch::reply(Dispatch::Reply::redirect, redirectTarget(canonical, r));

    auto routed = [&](const Route& route, PathParams params) {
        // A planner, when set, replaces the route's fixed plan.
        return Dispatch::toRoute(route.handler, params, route.planner ? route.planner(r) : route.plan);
    };
    PathParams params;
    const Group* exact = nullptr;
    if (auto it = patterns_.find(r.path); it != patterns_.end()) {
        exact = &groups_[it->second];
        if (const Route* route = pick(*exact, r, params, r.path)) return routed(*route, params);
    }
    const Group* below = nullptr;
    std::string_view prefix;
    for (const auto& [key, index] : subtrees_) {
        if (r.path.starts_with(key)) {
            below = &groups_[index];
            prefix = key;
            // The first hit is the longest matching prefix because of the list's order.
            break;
        }
    }
    // An exact pattern passes other methods on only to a parameter's routes.
    if (exact != nullptr && exact != below && (below == nullptr || !below->parameter)) {
        // Example: "/api/customers/import" takes only POST. A GET goes on to "/api/customers/{id}"
        // with the value "import" if that is registered, and ends here if not.
        return Dispatch::reply(Dispatch::Reply::methodNotAllowed);
    }
    if (below == nullptr) return Dispatch::reply(Dispatch::Reply::notFound);
    // When the path equals a subtree key, both lookups give the same group, and pick() has already
    // failed on it.
    if (exact != below) {
        if (const Route* route = pick(*below, r, params, prefix)) return routed(*route, params);
    }
    return Dispatch::reply(below->parameter ? Dispatch::Reply::notFound : Dispatch::Reply::methodNotAllowed);
}

}  // namespace http
