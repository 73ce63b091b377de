#pragma once
// What a list request asks for beyond paging: search terms, field filters,
// sort keys and facet fields, read from the request's query text.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/find_request.h"

namespace find {

using models::FieldFilter;
using models::FieldIndex;
using models::FindRequest;
using models::SortKey;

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
