#include "find/finder.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "find/text.h"
#include "models/customer_fields.h"

namespace find {

namespace {

const std::string& fieldText(const storage::StoredCustomer& entry, FieldIndex field) {
    return entry.customer().*models::kTextFields[field].member;
}

bool passesFilters(const storage::StoredCustomer& entry, const std::vector<FieldFilter>& filters) {
    for (const FieldFilter& filter : filters) {
        const std::string& text = fieldText(entry, filter.field);
        if (std::find(filter.values.begin(), filter.values.end(), text) == filter.values.end()) return false;
    }
    return true;
}

// Sorts the positions by the keys; ties keep their order. Each record's
// sort values are gathered into one row first, so comparing two records
// reads two short runs of numbers.
void sortSelection(const SearchIndex& index, std::vector<std::uint32_t>& positions, const std::vector<SortKey>& keys) {
    std::size_t stride = 0;
    for (const SortKey& key : keys) stride += key.field ? 1 : 2;
    std::vector<std::int64_t> rows(positions.size() * stride);
    std::size_t column = 0;
    for (const SortKey& key : keys) {
        const std::int64_t sign = key.descending ? -1 : 1;
        if (key.field) {
            const auto& rank = index.fieldValues(*key.field).rank;
            for (std::size_t i = 0; i < positions.size(); ++i) rows[i * stride + column] = sign * rank[positions[i]];
            column += 1;
        } else {
            for (std::size_t i = 0; i < positions.size(); ++i) {
                const util::Time& t = index.record(positions[i]).entry().customer().CreatedAt;
                rows[i * stride + column] = sign * t.unixSeconds;
                rows[i * stride + column + 1] = sign * t.nanos;
            }
            column += 2;
        }
    }
    std::vector<std::uint32_t> order(positions.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::int64_t* ra = &rows[a * stride];
        const std::int64_t* rb = &rows[b * stride];
        for (std::size_t c = 0; c < stride; ++c) {
            if (ra[c] != rb[c]) return ra[c] < rb[c];
        }
        return false;
    });
    std::vector<std::uint32_t> sorted(positions.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = positions[order[i]];
    positions = std::move(sorted);
}

FacetResult countValues(const SearchIndex& index, const std::vector<std::uint32_t>& positions, FieldIndex field) {
    const FieldValues& values = index.fieldValues(field);
    std::vector<std::int64_t> counts(values.values.size());
    for (std::uint32_t p : positions) ++counts[values.valueId[p]];
    FacetResult result{field, {}};
    for (std::size_t id = 0; id < counts.size(); ++id) {
        if (counts[id] > 0) result.counts.push_back(FacetCount{values.values[id], counts[id]});
    }
    // Values are in collation order already; a stable sort by count keeps it among equals.
    std::stable_sort(result.counts.begin(), result.counts.end(),
                     [](const FacetCount& a, const FacetCount& b) { return a.count > b.count; });
    return result;
}

}  // namespace

std::shared_ptr<const SearchIndex> Finder::indexFor(const storage::CustomerList& list) {
    std::lock_guard lock(mutex_);
    if (last_ && last_->list() == list) return last_;
    auto made = std::make_shared<const SearchIndex>(list, last_.get());
    last_ = made;
    return made;
}

Selection Finder::select(const storage::CustomerList& list, const FindRequest& request) {
    Selection selection;
    const storage::CustomerRecords& records = *list;
    const auto count = static_cast<std::uint32_t>(records.size());
    std::shared_ptr<const SearchIndex> index;
    if (!request.terms.empty() || !request.sort.empty() || !request.facets.empty()) index = indexFor(list);

    selection.positions.reserve(request.terms.empty() && request.filters.empty() ? count : 0);
    if (request.terms.empty()) {
        for (std::uint32_t p = 0; p < count; ++p) {
            if (request.filters.empty() || passesFilters(*records.entries()[p], request.filters)) {
                selection.positions.push_back(p);
            }
        }
    } else {
        // Blocks whose filter rules out a term are skipped whole; the rest
        // are searched record by record.
        std::vector<std::unique_ptr<SearchTerm>> terms;
        for (const std::string& term : request.terms) terms.push_back(std::make_unique<SearchTerm>(term));
        for (std::size_t b = 0; b < index->blockCount(); ++b) {
            const Block& block = index->block(b);
            bool possible = std::all_of(terms.begin(), terms.end(), [&](const auto& t) { return block.mayHold(t->pieces()); });
            if (!possible) continue;
            auto p = static_cast<std::uint32_t>(index->blockStart(b));
            for (const auto& text : block.records()) {
                bool all = std::all_of(terms.begin(), terms.end(), [&](const auto& t) { return text->contains(*t); });
                if (all && (request.filters.empty() || passesFilters(text->entry(), request.filters))) {
                    selection.positions.push_back(p);
                }
                ++p;
            }
        }
    }
    if (!request.sort.empty()) sortSelection(*index, selection.positions, request.sort);
    for (FieldIndex field : request.facets) selection.facets.push_back(countValues(*index, selection.positions, field));
    return selection;
}

}  // namespace find
