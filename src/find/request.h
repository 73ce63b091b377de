#pragma once
// What a list request asks for beyond paging: search terms, field filters,
// sort keys and facet fields, read from the request's query text.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace find {

// A text field by its place in models::kTextFields.
using FieldIndex = std::size_t;

struct SortKey {
    // A text field, or nullopt for the creation time.
    std::optional<FieldIndex> field;
    bool descending = false;

    friend bool operator==(const SortKey&, const SortKey&) = default;
};

struct FieldFilter {
    FieldIndex field = 0;
    // The field must equal one of these, byte for byte.
    std::vector<std::string> values;

    friend bool operator==(const FieldFilter&, const FieldFilter&) = default;
};

struct FindRequest {
    std::vector<std::string> terms;  // folded; a record holds every one
    std::vector<FieldFilter> filters;  // at most one per field, in field order
    std::vector<SortKey> sort;          // empty: file order
    std::vector<FieldIndex> facets;     // each field once, in the order asked
    bool wantsFacets = false;           // the reply carries "facets"

    // Whether every record is selected in file order and the reply is the
    // plain list's.
    bool plain() const { return terms.empty() && filters.empty() && sort.empty() && !wantsFacets; }
};

enum class RequestError { InvalidSortField, InvalidFacetField };

// The reply's message for the error ("Invalid sort field", "Invalid facet field").
std::string_view message(RequestError error);

// Reads the request from a raw query text. The query is read leniently, as
// the page parameters are: a piece with ";" or a malformed escape is skipped.
// "q", "sort" and "facets" take their first value; a blank value is as if
// absent. A field filter takes every value given for its field.
std::expected<FindRequest, RequestError> parseFindRequest(std::string_view rawQuery);

// The text field with this JSON key, if any.
std::optional<FieldIndex> fieldByKey(std::string_view key);

}  // namespace find
