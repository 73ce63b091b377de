#pragma once
// What a list request asks for beyond paging, as a plain value: search
// terms, field filters, sort keys and facet fields. Stores that can answer
// it themselves (see storage::CustomerStorage::FindCustomers) read it; the
// find layer parses it from a query and answers it from memory.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace models {

// A text field by its place in kTextFields.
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

}  // namespace models
