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

// A query is read in pieces split at "&", in order; empty pieces are left
// out, and a piece without "=" has an empty value. In names and values "+"
// is a space and "%XX" a byte.

// Strict reading: every piece, but any ";" or malformed escape fails the
// whole query (the first one met is reported).
util::Result<std::vector<QueryPair>> parseQueryStrict(std::string_view rawQuery);

// Lenient reading of one name: the value of the first piece named exactly
// name (letter case counts) among the pieces that read well on their own;
// a piece holding ";" or a malformed escape is skipped. nullopt when there
// is none.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view name);

// Lenient reading of the whole query: every piece that reads well on its
// own, in order, with the same skipping rules as firstQueryValue.
std::vector<QueryPair> lenientQueryPairs(std::string_view rawQuery);

}  // namespace http
