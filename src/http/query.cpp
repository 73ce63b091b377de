#include "http/query.h"

#include "http/url.h"

namespace http {

namespace {

// Decodes into out (cleared first); false on a malformed escape.
bool unescapeInto(std::string_view s, std::string& out, std::size_t* badAt) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
            ++i;
        } else if (c == '%') {
            if (i + 2 >= s.size()) {
                if (badAt) *badAt = i;
                return false;
            }
            int hi = hexValue(s[i + 1]);
            int lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) {
                if (badAt) *badAt = i;
                return false;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 3;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return true;
}

bool needsDecoding(std::string_view s) { return s.find_first_of("+%") != std::string_view::npos; }

// Walks the pieces; onPiece(name, value) gets every well-formed piece and
// returns false to stop. onError(message) hears of every skipped piece.
template <class OnPiece, class OnError>
void forEachPiece(std::string_view raw, OnPiece&& onPiece, OnError&& onError) {
    std::string name;
    std::string value;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) amp = raw.size();
        std::string_view piece = raw.substr(pos, amp - pos);
        pos = amp + 1;
        if (piece.find(';') != std::string_view::npos) {
            onError(util::Error{"invalid semicolon separator in query"});
            continue;
        }
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view rawName = piece.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        std::size_t badAt = 0;
        if (!unescapeInto(rawName, name, &badAt)) {
            onError(escapeError(rawName.substr(badAt)));
            continue;
        }
        if (!unescapeInto(rawValue, value, &badAt)) {
            onError(escapeError(rawValue.substr(badAt)));
            continue;
        }
        if (!onPiece(name, value)) return;
    }
}

}  // namespace

util::Result<std::string> unescapeQueryComponent(std::string_view text) {
    std::string out;
    std::size_t badAt = 0;
    if (!unescapeInto(text, out, &badAt)) return std::unexpected(escapeError(text.substr(badAt)));
    return out;
}

std::vector<QueryPair> parseQuery(std::string_view rawQuery) {
    std::vector<QueryPair> pairs;
    forEachPiece(
        rawQuery,
        [&](std::string& n, std::string& v) {
            pairs.push_back(QueryPair{std::move(n), std::move(v)});
            return true;
        },
        [](util::Error&&) {});
    return pairs;
}

util::Result<std::vector<QueryPair>> parseQueryStrict(std::string_view rawQuery) {
    std::vector<QueryPair> pairs;
    std::optional<util::Error> firstError;
    forEachPiece(
        rawQuery,
        [&](std::string& n, std::string& v) {
            pairs.push_back(QueryPair{std::move(n), std::move(v)});
            return true;
        },
        [&](util::Error&& e) {
            if (!firstError) firstError = std::move(e);
        });
    if (firstError) return std::unexpected(std::move(*firstError));
    return pairs;
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
    // Cheap scan for the common case: a name without escapes is compared as it
    // stands, and only the chosen value is decoded.
    std::string decodedName;
    std::string value;
    std::size_t pos = 0;
    while (pos < rawQuery.size()) {
        std::size_t amp = rawQuery.find('&', pos);
        if (amp == std::string_view::npos) amp = rawQuery.size();
        std::string_view piece = rawQuery.substr(pos, amp - pos);
        pos = amp + 1;
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        std::size_t eq = piece.find('=');
        std::string_view rawName = piece.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (needsDecoding(rawName)) {
            if (!unescapeInto(rawName, decodedName, nullptr) || decodedName != name) continue;
        } else if (rawName != name) {
            continue;
        }
        if (!unescapeInto(rawValue, value, nullptr)) continue;
        return value;
    }
    return std::nullopt;
}

}  // namespace http
