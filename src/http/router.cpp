#include "http/router.h"

#include <algorithm>

#include "http/replies.h"
#include "http/url.h"

namespace http {

namespace {

std::string redirectTarget(std::string_view path, const Request& r) {
    std::string url = escapePath(path);
    if (!r.rawQuery.empty()) url.append("?").append(r.rawQuery);
    return url;
}

}  // namespace

util::Status Router::handle(std::string pattern, Handler handler, Planner planner) {
    if (pattern.empty() || pattern.front() != '/') return util::fail("http: invalid pattern \"" + pattern + "\"");
    if (!handler) return util::fail("http: nil handler");
    if (patterns_.contains(pattern)) return util::fail("http: multiple registrations for " + pattern);
    handlers_.push_back(Route{std::move(handler), std::move(planner)});
    const std::size_t index = handlers_.size() - 1;
    if (pattern.back() == '/') {
        auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                               [&](const auto& s) { return s.first.size() < pattern.size(); });
        subtrees_.insert(at, {pattern, index});
    }
    patterns_.emplace(std::move(pattern), index);
    return {};
}

const Router::Route* Router::match(const std::string& path) const {
    if (auto it = patterns_.find(path); it != patterns_.end()) return &handlers_[it->second];
    for (const auto& [prefix, index] : subtrees_) {
        if (path.starts_with(prefix)) return &handlers_[index];
    }
    return nullptr;
}

bool Router::redirectsToSlash(const std::string& path) const {
    if (path.empty() || path.back() == '/' || patterns_.contains(path)) return false;
    // Every pattern ending in "/" is a subtree: look for path + "/" there
    // without building it.
    return std::any_of(subtrees_.begin(), subtrees_.end(), [&](const auto& s) {
        const std::string& pattern = s.first;
        return pattern.size() == path.size() + 1 && pattern.starts_with(path);
    });
}

Router::Decision Router::decide(const Request& r) const {
    if (r.target == "*") return {Decision::badTarget, {}, nullptr};

    const std::string* path = &r.path;
    std::string canonical;
    if (r.method != "CONNECT" && !isCleanURLPath(r.path)) {
        canonical = cleanURLPath(r.path);
        path = &canonical;
    }
    if (redirectsToSlash(*path)) return {Decision::redirect, redirectTarget(*path + "/", r), nullptr};
    if (path != &r.path) return {Decision::redirect, redirectTarget(canonical, r), nullptr};

    const Route* route = match(r.path);
    if (route == nullptr) return {Decision::notFound, {}, nullptr};
    return {Decision::routed, {}, route};
}

void Router::serve(ResponseWriter& w, Request& r) const {
    Decision d = decide(r);
    switch (d.kind) {
        case Decision::badTarget:
            if (r.atLeastHTTP11()) w.header().set("Connection", "close");
            w.writeHeader(400);
            return;
        case Decision::redirect:
            writeRedirect(w, r, d.location, 301);
            return;
        case Decision::notFound:
            writeError(w, "404 page not found", 404);
            return;
        case Decision::routed:
            d.route->handler(w, r);
            return;
    }
}

RequestPlan Router::plan(const Request& r) const {
    Decision d = decide(r);
    if (d.kind != Decision::routed) return kInlinePlan;
    return d.route->planner ? d.route->planner(r) : RequestPlan{};
}

}  // namespace http
