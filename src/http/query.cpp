#include "http/query.h"

#include "http/percent.h"

namespace http {

namespace {

// Decodes one form-encoded name or value into out; npos, or where the
// first malformed escape starts.
std::size_t decodeComponent(std::string_view s, std::string& out) {
    return percentDecodeInto(s, out, PlusMeans::space);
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
        if (std::size_t bad = decodeComponent(rawName, name); bad != std::string_view::npos) {
            onError(escapeError(rawName.substr(bad)));
            continue;
        }
        if (std::size_t bad = decodeComponent(rawValue, value); bad != std::string_view::npos) {
            onError(escapeError(rawValue.substr(bad)));
            continue;
        }
        if (!onPiece(name, value)) return;
    }
}

}  // namespace

util::Result<std::string> unescapeQueryComponent(std::string_view text) {
    std::string out;
    if (std::size_t bad = decodeComponent(text, out); bad != std::string_view::npos) {
        return std::unexpected(escapeError(text.substr(bad)));
    }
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
            if (decodeComponent(rawName, decodedName) != std::string_view::npos || decodedName != name) continue;
        } else if (rawName != name) {
            continue;
        }
        if (decodeComponent(rawValue, value) != std::string_view::npos) continue;
        return value;
    }
    return std::nullopt;
}

}  // namespace http
