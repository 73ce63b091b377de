/*
 * Escapes, unescapes and cleans URL paths, escapes text for HTML, and splits a request target into
 * path and query. parseRequestTarget first finds where the path lies, then decodes it through
 * unescapePath, keeping the raw form beside the decoded one. escapePath leaves alone the
 * characters keepInPath accepts, and isCleanURLPath answers without allocating whether
 * cleanURLPath would have work to do. The functions share only constant tables and return their
 * results by value.
 */
#include "http/url.h"

#include "http/percent.h"

namespace http {

namespace {

// Unlike isalpha, these tests do not depend on the locale and accept negative char values.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A slash is kept, so path elements stay apart. '%' is not, so escaping text twice changes it:
// "%20" becomes "%2520".
bool keepInPath(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
        case '-': case '_': case '.': case '~':
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
            return true;
        default:
            return false;
    }
}

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

// A result other than npos is the position in s where decoding failed; the error is made from the
// text starting there, and the partial output is dropped.
util::Result<std::string> unescapePath(std::string_view s) {
    std::string out;
    if (std::size_t bad = percentDecodeInto(s, out, PlusMeans::plus); bad != std::string_view::npos) {
        return std::unexpected(escapeError(s.substr(bad)));
    }
    return out;
}

std::string escapePath(std::string_view path) {
    // Each escaped byte grows from one character to three, so two extra are counted and the output
    // is allocated once: "a b" needs 3 + 2 for "a%20b".
    std::size_t extra = 0;
    for (char c : path) {
        if (!keepInPath(c)) extra += 2;
    }
    if (extra == 0) return std::string(path);
    std::string out;
    out.reserve(path.size() + extra);
    for (char c : path) {
        if (keepInPath(c)) {
            out.push_back(c);
        } else {
            // Where char is signed, a byte above 0x7f would shift to a negative table index
            // without this cast.
            unsigned char u = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kUpperHex[u >> 4]);
            out.push_back(kUpperHex[u & 15]);
        }
    }
    return out;
}

// Builds the result element by element, always starting with a slash: "/a/./b/../c/" grows to
// "/a", "/a/b", back to "/a", then "/a/c", and ends as "/a/c/". Only a final '/' in the input
// counts as a trailing slash, so "/a/." gives "/a".
std::string cleanURLPath(std::string_view p) {
    if (p.empty()) return "/";
    const bool trailingSlash = p.back() == '/';
    std::string out;
    out.reserve(p.size() + 1);
    out.push_back('/');
    // out is rooted; out[0..1) is the root that ".." never removes.
    std::size_t r = 0;
    const std::size_t n = p.size();
    while (r < n) {
        if (p[r] == '/') {
            ++r;
        } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
            // Reading p[r + 1] stays in range, because the branch above already took a dot at the
            // very end.
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
            r += 2;
            if (out.size() > 1) {
                std::size_t slash = out.rfind('/');
                // Drops the last element with its slash: "/a/b" becomes "/a". For "/a" the slash
                // found is the root itself, so one character stays.
                out.resize(slash == 0 ? 1 : slash);
            }
        } else {
            // Names that merely begin with dots, such as ".x" or "...", land here and are copied
            // whole.
            if (out.size() != 1) out.push_back('/');
            std::size_t end = p.find('/', r);
            if (end == std::string_view::npos) end = n;
            out.append(p.substr(r, end - r));
            r = end;
        }
    }
    if (trailingSlash && out.size() != 1) out.push_back('/');
    return out;
}

// Every request is checked, so this looks only where the clean form could
// differ: at empty elements ("//") and at elements that start with a dot.
bool isCleanURLPath(std::string_view p) {
    // Cleaning always yields a rooted path, so an empty or unrooted one cannot be clean. A single
    // trailing slash is allowed, as cleaning keeps it.
    if (p.empty() || p.front() != '/') return false;
    if (p.find("//") != std::string_view::npos) return false;
    for (std::size_t at = p.find("/."); at != std::string_view::npos; at = p.find("/.", at + 1)) {
        std::string_view rest = p.substr(at + 2);  // after "/."
        if (rest.empty() || rest.front() == '/') return false;  // "."
        if (rest.front() == '.' && (rest.size() == 1 || rest[1] == '/')) return false;  // ".."
    }
    return true;
}

// Both quote characters are replaced, so the result also fits inside a quoted attribute value.
// Existing entities are escaped again: "&lt;" becomes "&amp;lt;".
std::string escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&#34;"); break;
            case '\'': out.append("&#39;"); break;
            default: out.push_back(c);
        }
    }
    return out;
}

// All ASCII passes unchanged, '%' included, so escapes already present survive. The bytes C3 A9
// become "%c3%a9".
std::string hexEscapeNonASCII(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kLowerHex[u >> 4]);
            out.push_back(kLowerHex[u & 15]);
        }
    }
    return out;
}

util::Result<RequestTarget> parseRequestTarget(std::string_view target, bool isConnect) {
    RequestTarget t;
    if (target.empty()) return util::fail("empty url");
    // This runs before any splitting, so it covers the query as well as the path. Spaces and bytes
    // from 0x80 up pass.
    for (char c : target) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return util::fail("invalid control character in URL");
    }
    if (target == "*") {
        t.path.push_back('*');
        t.rawPath.push_back('*');
        return t;
    }

    std::string_view rest = target;
    bool absolute = false;
    if (isConnect && rest.front() != '/') {
        // An authority ("host:port") names no path.
        absolute = true;
        std::size_t q = rest.find('?');
        if (q != std::string_view::npos) {
            t.hasQuery = true;
            t.rawQuery.assign(rest.substr(q + 1));
            rest = rest.substr(0, q);
        }
        // Whatever stands before the first slash is dropped, so "host:443" leaves an empty path.
        std::size_t slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (rest.front() != '/') {
        // Absolute URI: scheme ":" "//" authority path.
        std::size_t i = 0;
        // A scheme must start with a letter; digits and "+-." may only follow one. The scan has to
        // stop at a colon, so "a/b" is refused.
        for (; i < rest.size(); ++i) {
            char c = rest[i];
            if (isAlpha(c)) continue;
            if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
            break;
        }
        if (i == 0 || i == rest.size() || rest[i] != ':') return util::fail("invalid URI for request");
        absolute = true;
        rest = rest.substr(i + 1);
        std::size_t q = rest.find('?');
        if (q != std::string_view::npos) {
            t.hasQuery = true;
            t.rawQuery.assign(rest.substr(q + 1));
            rest = rest.substr(0, q);
        }
        if (rest.substr(0, 2) == "//") {
            rest = rest.substr(2);
            std::size_t slash = rest.find('/');
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        } else if (rest.empty() || rest.front() != '/') {
            // Opaque form ("mailto:x"): no path.
            rest = {};
        }
    }
    if (!absolute) {
        // The first '?' ends the path, so "/a?b?c" has the query "b?c". "/a?" sets hasQuery with
        // an empty rawQuery, which tells it from "/a".
        std::size_t q = rest.find('?');
        if (q != std::string_view::npos) {
            t.hasQuery = true;
            t.rawQuery.assign(rest.substr(q + 1));
            rest = rest.substr(0, q);
        }
    }
    // Decoding comes after the split, so an escaped question mark stays in the path: "/a%3Fb"
    // gives path "/a?b" and rawPath "/a%3Fb". The query is left undecoded.
    auto decoded = unescapePath(rest);
    if (!decoded) return std::unexpected(decoded.error());
    t.path = std::move(*decoded);
    t.rawPath.assign(rest);
    return t;
}

}  // namespace http
