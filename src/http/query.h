#pragma once
// Form-encoded query strings ("a=1&b=x+y&c=%2B").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace http {

struct QueryPair {
    std::string name;
    std::string value;

    friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

// Decodes one name or value: "+" is a space, "%XX" a byte. Fails on "%"
// not followed by two hexadecimal digits.
util::Result<std::string> unescapeQueryComponent(std::string_view text);

// Lenient parse, in order: pieces split at "&"; a piece holding ";", an
// empty piece, and a piece whose name or value has a malformed escape are
// skipped; a piece without "=" has an empty value.
std::vector<QueryPair> parseQuery(std::string_view rawQuery);

// Strict parse: the same pieces, but any ";" or malformed escape fails the
// whole query.
util::Result<std::vector<QueryPair>> parseQueryStrict(std::string_view rawQuery);

// The value of the first well-formed piece named exactly name (letter case
// counts), as the lenient parse sees it; nullopt when there is none.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace http
