/*
 * Turns a raw query text into a FindRequest, or into the error whose reply text message() gives.
 * One pass over the decoded pairs gathers the raw values, and they are read only afterwards, so
 * the order of different parameters does not matter. Sort keys are read before facets, so a query
 * wrong in both reports the sort error.
 */
#include "find/request.h"

#include <algorithm>
#include <array>

#include "util/unicode_text.h"
#include "http/query.h"
#include "models/customer_fields.h"

namespace find {

namespace {

// The comma-separated items of a list parameter, empty ones included.
std::vector<std::string_view> splitList(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t pos = 0;
    for (;;) {
        // A trailing comma yields a last empty item: for "a," pos becomes 2, the text's size,
        // where find gives npos and substr an empty view.
        std::size_t comma = text.find(',', pos);
        items.push_back(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (comma == std::string_view::npos) return items;
        pos = comma + 1;
    }
}

bool blank(std::string_view text) { return util::foldedTerms(text).empty(); }

}  // namespace

std::string_view message(RequestError error) {
    switch (error) {
        case RequestError::InvalidSortField:
            return "Invalid sort field";
        case RequestError::InvalidFacetField:
            return "Invalid facet field";
    }
    return "Invalid request";
}

// The match is exact, case included; the index returned is the position in kTextFields.
std::optional<FieldIndex> fieldByKey(std::string_view key) {
    for (FieldIndex i = 0; i < models::kTextFields.size(); ++i) {
        if (models::kTextFields[i].key == key) return i;
    }
    return std::nullopt;
}

std::expected<FindRequest, RequestError> parseFindRequest(std::string_view rawQuery) {
    FindRequest request;
    if (rawQuery.empty()) return request;
    std::optional<std::string> q, sort, facets;
    std::array<std::vector<std::string>, models::kTextFields.size()> filterValues;
    std::array<bool, models::kTextFields.size()> filtered{};
    for (http::QueryPair& pair : http::lenientQueryPairs(rawQuery)) {
        if (pair.name == "q") {
            // The first value wins even when empty: "q=&q=ann" searches for nothing.
            if (!q) q = std::move(pair.value);
        } else if (pair.name == "sort") {
            if (!sort) sort = std::move(pair.value);
        } else if (pair.name == "facets") {
            if (!facets) facets = std::move(pair.value);
        } else if (auto field = fieldByKey(pair.name)) {
            // Marked even for an empty value, which still makes a filter. Names matching no field
            // are ignored.
            filtered[*field] = true;
            filterValues[*field].push_back(std::move(pair.value));
        }
    }
    if (q) request.terms = util::foldedTerms(*q);
    if (sort && !blank(*sort)) {
        for (std::string_view item : splitList(*sort)) {
            SortKey key;
            if (item.starts_with('-')) {
                key.descending = true;
                item.remove_prefix(1);
            }
            // A key without a field stands for createdAt, so "-createdAt" gives descending and no
            // field. Empty items are looked up too, not skipped.
            if (item != "createdAt") {
                key.field = fieldByKey(item);
                if (!key.field) return std::unexpected(RequestError::InvalidSortField);
            }
            request.sort.push_back(key);
        }
    }
    if (facets && !blank(*facets)) {
        request.wantsFacets = true;
        for (std::string_view item : splitList(*facets)) {
            auto field = fieldByKey(item);
            if (!field) return std::unexpected(RequestError::InvalidFacetField);
            // Repeats are dropped, keeping first-seen order.
            if (std::find(request.facets.begin(), request.facets.end(), *field) == request.facets.end()) {
                request.facets.push_back(*field);
            }
        }
    }
    // Filters come out in kTextFields order, whatever the query's order.
    for (FieldIndex i = 0; i < filtered.size(); ++i) {
        if (filtered[i]) request.filters.push_back(FieldFilter{i, std::move(filterValues[i])});
    }
    return request;
}

}  // namespace find
