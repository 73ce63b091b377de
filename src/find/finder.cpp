#include "find/finder.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "find/text.h"
#include "models/customer_fields.h"

namespace find {

namespace {

const std::string& fieldText(const storage::StoredCustomer& entry, FieldIndex field) {
    return entry.customer.*models::kTextFields[field].member;
}

bool passesFilters(const storage::StoredCustomer& entry, const std::vector<FieldFilter>& filters) {
    for (const FieldFilter& filter : filters) {
        const std::string& text = fieldText(entry, filter.field);
        if (std::find(filter.values.begin(), filter.values.end(), text) == filter.values.end()) return false;
    }
    return true;
}

// Orders two records by one key; <0, 0 or >0.
int compareBy(const SearchIndex& index, std::uint32_t a, std::uint32_t b, const SortKey& key) {
    int order;
    if (key.field) {
        order = index.record(a).collationKey(*key.field).compare(index.record(b).collationKey(*key.field));
    } else {
        const util::Time& ta = index.record(a).entry().customer.CreatedAt;
        const util::Time& tb = index.record(b).entry().customer.CreatedAt;
        order = ta.unixSeconds != tb.unixSeconds ? (ta.unixSeconds < tb.unixSeconds ? -1 : 1)
                : ta.nanos != tb.nanos           ? (ta.nanos < tb.nanos ? -1 : 1)
                                                 : 0;
    }
    return key.descending ? -order : order;
}

void sortSelection(const SearchIndex& index, std::vector<std::uint32_t>& positions, const std::vector<SortKey>& keys) {
    // Keys are made before sorting, so the comparisons only read.
    for (const SortKey& key : keys) {
        if (!key.field) continue;
        for (std::uint32_t p : positions) index.record(p).collationKey(*key.field);
    }
    std::stable_sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
        for (const SortKey& key : keys) {
            if (int order = compareBy(index, a, b, key); order != 0) return order < 0;
        }
        return false;
    });
}

FacetResult countValues(const storage::CustomerRecords& records, const std::vector<std::uint32_t>& positions,
                        FieldIndex field) {
    std::unordered_map<std::string_view, std::int64_t> counts;
    for (std::uint32_t p : positions) ++counts[fieldText(*records.entries()[p], field)];
    FacetResult result{field, {}};
    result.counts.reserve(counts.size());
    for (const auto& [value, count] : counts) result.counts.push_back(FacetCount{value, count});
    std::sort(result.counts.begin(), result.counts.end(), [](const FacetCount& a, const FacetCount& b) {
        if (a.count != b.count) return a.count > b.count;
        if (int order = collate(a.value, b.value); order != 0) return order < 0;
        return a.value < b.value;  // equal to collation: byte order keeps the reply stable
    });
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
    if (!request.terms.empty() || !request.sort.empty()) index = indexFor(list);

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
        std::vector<std::vector<std::uint64_t>> pieces;
        for (const std::string& term : request.terms) pieces.push_back(termPieces(term));
        for (std::size_t b = 0; b < index->blockCount(); ++b) {
            const Block& block = index->block(b);
            bool possible = std::all_of(pieces.begin(), pieces.end(), [&](const auto& p) { return block.mayHold(p); });
            if (!possible) continue;
            auto p = static_cast<std::uint32_t>(index->blockStart(b));
            for (const auto& text : block.records()) {
                bool all = std::all_of(request.terms.begin(), request.terms.end(),
                                       [&](const std::string& term) { return text->contains(term); });
                if (all && (request.filters.empty() || passesFilters(text->entry(), request.filters))) {
                    selection.positions.push_back(p);
                }
                ++p;
            }
        }
    }
    if (!request.sort.empty()) sortSelection(*index, selection.positions, request.sort);
    for (FieldIndex field : request.facets) selection.facets.push_back(countValues(records, selection.positions, field));
    return selection;
}

}  // namespace find
