#include "http/query.h"

#include "http/percent.h"
#include "util/ascii.h"

namespace http {

namespace {

// Decodes one form-encoded name or value into out; npos, or where the
// first malformed escape starts.
std::size_t decodeComponent(std::string_view s, std::string& out) {
    return percentDecodeInto(s, out, PlusMeans::space);
}

bool needsDecoding(std::string_view s) { return util::findEither(s, '+', '%') != std::string_view::npos; }

// One "&"-separated piece, split at its first "=" (without one, the value is
// empty).
struct Piece {
    std::string_view text;
    std::string_view name;
    std::string_view value;

    bool hasSemicolon() const { return text.find(';') != std::string_view::npos; }
};

// Calls f(piece) for each non-empty piece in order until f returns false.
template <class F>
void forEachPiece(std::string_view raw, F&& f) {
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) amp = raw.size();
        Piece p{raw.substr(pos, amp - pos), {}, {}};
        pos = amp + 1;
        if (p.text.empty()) continue;
        std::size_t eq = p.text.find('=');
        p.name = p.text.substr(0, eq);
        p.value = eq == std::string_view::npos ? std::string_view{} : p.text.substr(eq + 1);
        if (!f(p)) return;
    }
}

}  // namespace

util::Result<std::vector<QueryPair>> parseQueryStrict(std::string_view rawQuery) {
    std::vector<QueryPair> pairs;
    std::optional<util::Error> error;
    std::string name;
    std::string value;
    forEachPiece(rawQuery, [&](const Piece& p) {
        if (p.hasSemicolon()) {
            error = util::Error{"invalid semicolon separator in query"};
        } else if (std::size_t bad = decodeComponent(p.name, name); bad != std::string_view::npos) {
            error = escapeError(p.name.substr(bad));
        } else if (std::size_t bad = decodeComponent(p.value, value); bad != std::string_view::npos) {
            error = escapeError(p.value.substr(bad));
        } else {
            pairs.push_back(QueryPair{name, value});
            return true;
        }
        return false;
    });
    if (error) return std::unexpected(std::move(*error));
    return pairs;
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name) {
    // Cheap scan for the common case: a name without escapes is compared as it
    // stands, and only the chosen value is decoded.
    std::string decodedName;
    std::string value;
    std::optional<std::string> found;
    forEachPiece(rawQuery, [&](const Piece& p) {
        if (p.hasSemicolon()) return true;
        if (needsDecoding(p.name)) {
            if (decodeComponent(p.name, decodedName) != std::string_view::npos || decodedName != name) return true;
        } else if (p.name != name) {
            return true;
        }
        if (decodeComponent(p.value, value) != std::string_view::npos) return true;
        found = std::move(value);
        return false;
    });
    return found;
}

std::vector<QueryPair> lenientQueryPairs(std::string_view rawQuery) {
    std::vector<QueryPair> pairs;
    std::string name;
    std::string value;
    forEachPiece(rawQuery, [&](const Piece& p) {
        if (p.hasSemicolon()) return true;
        if (decodeComponent(p.name, name) != std::string_view::npos) return true;
        if (decodeComponent(p.value, value) != std::string_view::npos) return true;
        pairs.push_back(QueryPair{name, value});
        return true;
    });
    return pairs;
}

}  // namespace http
