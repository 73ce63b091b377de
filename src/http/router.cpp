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

util::Status Router::handle(std::string pattern, Handler handler) {
    if (pattern.empty() || pattern.front() != '/') return util::fail("http: invalid pattern \"" + pattern + "\"");
    if (!handler) return util::fail("http: nil handler");
    if (patterns_.contains(pattern)) return util::fail("http: multiple registrations for " + pattern);
    handlers_.push_back(std::move(handler));
    const std::size_t index = handlers_.size() - 1;
    if (pattern.back() == '/') {
        auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                               [&](const auto& s) { return s.first.size() < pattern.size(); });
        subtrees_.insert(at, {pattern, index});
    }
    patterns_.emplace(std::move(pattern), index);
    return {};
}

const Handler* Router::match(const std::string& path) const {
    if (auto it = patterns_.find(path); it != patterns_.end()) return &handlers_[it->second];
    for (const auto& [prefix, index] : subtrees_) {
        if (path.starts_with(prefix)) return &handlers_[index];
    }
    return nullptr;
}

bool Router::redirectsToSlash(const std::string& path) const {
    if (path.empty() || path.back() == '/' || patterns_.contains(path)) return false;
    return patterns_.contains(path + "/");
}

void Router::serve(ResponseWriter& w, Request& r) const {
    if (r.target == "*") {
        if (r.atLeastHTTP11()) w.header().set("Connection", "close");
        w.writeHeader(400);
        return;
    }

    const std::string* path = &r.path;
    std::string canonical;
    if (r.method != "CONNECT" && !isCleanURLPath(r.path)) {
        canonical = cleanURLPath(r.path);
        path = &canonical;
    }
    if (redirectsToSlash(*path)) {
        writeRedirect(w, r, redirectTarget(*path + "/", r), 301);
        return;
    }
    if (path != &r.path) {
        writeRedirect(w, r, redirectTarget(canonical, r), 301);
        return;
    }

    const Handler* h = match(r.path);
    if (h == nullptr) {
        writeError(w, "404 page not found", 404);
        return;
    }
    (*h)(w, r);
}

}  // namespace http
