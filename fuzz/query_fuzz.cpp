// Feeds arbitrary bytes to the query-string parsers, the path decoder and
// encoder, the path cleaner, the request-target splitter and the date
// reader, and checks the promises they make to each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_date.h"
#include "http/query.h"
#include "http/url.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void queries(std::string_view raw) {
    auto strict = http::parseQueryStrict(raw);
    if (raw.find(';') != std::string_view::npos) check(!strict);
    // The lenient reading: each "&"-piece that reads strictly on its own.
    std::vector<http::QueryPair> lenient;
    bool skipped = false;
    std::size_t pos = 0;
    while (pos <= raw.size()) {
        std::size_t amp = std::min(raw.find('&', pos), raw.size());
        auto piece = http::parseQueryStrict(raw.substr(pos, amp - pos));
        if (piece) {
            lenient.insert(lenient.end(), piece->begin(), piece->end());
        } else {
            skipped = true;
        }
        pos = amp + 1;
    }
    // Strict success means nothing was skipped.
    check(strict.has_value() == !skipped);
    if (strict) check(*strict == lenient);
    check(http::lenientQueryPairs(raw) == lenient);
    for (const auto& name : {std::string("page"), lenient.empty() ? std::string() : lenient.front().name}) {
        std::optional<std::string> want;
        for (const auto& p : lenient) {
            if (p.name == name) {
                want = p.value;
                break;
            }
        }
        check(http::firstQueryValue(raw, name) == want);
    }
}

void paths(std::string_view p) {
    std::string clean = http::cleanURLPath(p);
    check(!clean.empty() && clean.front() == '/');
    check(http::isCleanURLPath(clean));
    check(http::cleanURLPath(clean) == clean);
    check(http::isCleanURLPath(p) == (clean == p));
    check(clean.find("//") == std::string::npos);
    if (!p.empty() && p.back() == '/') check(clean.back() == '/');

    std::string escaped = http::escapePath(p);
    auto back = http::unescapePath(escaped);
    check(back && *back == p);
    auto decoded = http::unescapePath(p);
    if (decoded) check(http::unescapePath(http::escapePath(*decoded)).value() == *decoded);
    (void)http::escapeHTML(p);
    (void)http::hexEscapeNonASCII(p);
}

void targets(std::string_view t, bool connect) {
    auto r = http::parseRequestTarget(t, connect);
    if (!r) return;
    check(r->hasQuery || r->rawQuery.empty());
    check(http::unescapePath(r->rawPath).value() == r->path);
    if (!t.empty() && t.front() == '/') check(t.starts_with(r->rawPath));
}

void dates(std::string_view t) {
    auto when = http::parseHTTPDate(t);
    if (when) check(http::parseHTTPDate(http::formatHTTPDate(*when)) == when);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the CONNECT form; the rest is the input.
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    queries(in);
    paths(in);
    targets(in, (data[0] & 1) != 0);
    dates(in);
    return 0;
}
