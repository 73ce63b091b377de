#include "find/finder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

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

// Below this many positions per possible rank, a comparison sort beats
// counting through every rank.
constexpr std::size_t kCountingMinRatio = 4;

// Stably sorts the positions by the field's value rank.
void sortByField(const FieldValues& values, std::vector<std::uint32_t>& positions, std::vector<std::uint32_t>& scratch,
                 bool descending) {
    const auto ranks = static_cast<std::uint32_t>(values.values.size());
    auto keyOf = [&](std::uint32_t p) {
        std::uint32_t r = values.rank[values.valueId[p]];
        return descending ? ranks - 1 - r : r;
    };
    if (positions.size() * kCountingMinRatio < ranks) {
        std::stable_sort(positions.begin(), positions.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return keyOf(a) < keyOf(b); });
        return;
    }
    std::vector<std::uint32_t> next(static_cast<std::size_t>(ranks) + 1, 0);
    for (std::uint32_t p : positions) ++next[keyOf(p) + 1];
    for (std::size_t r = 1; r < next.size(); ++r) next[r] += next[r - 1];
    scratch.resize(positions.size());
    for (std::uint32_t p : positions) scratch[next[keyOf(p)]++] = p;
    positions.swap(scratch);
}

// Below this many positions, a comparison sort beats passes over 2^16 counters.
constexpr std::size_t kRadixMin = 4096;

// Stably sorts the positions by creation instant. Times are read from the
// records each time: they are few bytes and need no collation.
void sortByTime(const SearchIndex& index, std::vector<std::uint32_t>& positions, bool descending) {
    struct Keyed {
        std::uint64_t key;
        std::uint32_t position;
    };
    const auto& entries = index.list()->entries();
    std::int64_t least = std::numeric_limits<std::int64_t>::max(), most = std::numeric_limits<std::int64_t>::min();
    bool nanosInRange = true;
    for (std::uint32_t p : positions) {
        const util::Time& t = entries[p]->customer.CreatedAt;
        least = std::min(least, t.unixSeconds);
        most = std::max(most, t.unixSeconds);
        nanosInRange = nanosInRange && t.nanos >= 0 && t.nanos < 1'000'000'000;
    }
    // Seconds and nanoseconds as one number when the span allows (about
    // 580 years); otherwise compared as a pair.
    constexpr std::uint64_t kSpanLimit = std::numeric_limits<std::uint64_t>::max() / 1'000'000'000 - 1;
    if (positions.size() < kRadixMin || !nanosInRange || static_cast<std::uint64_t>(most) - static_cast<std::uint64_t>(least) > kSpanLimit) {
        auto later = [&](std::uint32_t a, std::uint32_t b) {
            const util::Time& x = entries[a]->customer.CreatedAt;
            const util::Time& y = entries[b]->customer.CreatedAt;
            return std::pair(x.unixSeconds, x.nanos) < std::pair(y.unixSeconds, y.nanos);
        };
        if (descending) {
            std::stable_sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) { return later(b, a); });
        } else {
            std::stable_sort(positions.begin(), positions.end(), later);
        }
        return;
    }
    std::vector<Keyed> keyed(positions.size()), other(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const util::Time& t = entries[positions[i]]->customer.CreatedAt;
        std::uint64_t key = (static_cast<std::uint64_t>(t.unixSeconds) - static_cast<std::uint64_t>(least)) * 1'000'000'000 +
                            static_cast<std::uint64_t>(t.nanos);
        keyed[i] = Keyed{descending ? ~key : key, positions[i]};
    }
    // Least significant digit first, sixteen bits at a time; a digit that
    // all keys share is skipped.
    std::vector<std::uint32_t> next(1u << 16);
    for (int shift = 0; shift < 64; shift += 16) {
        std::fill(next.begin(), next.end(), 0);
        for (const Keyed& k : keyed) ++next[k.key >> shift & 0xFFFF];
        if (next[keyed.front().key >> shift & 0xFFFF] == keyed.size()) continue;
        std::uint32_t sum = 0;
        for (std::uint32_t& n : next) sum += std::exchange(n, sum);
        for (const Keyed& k : keyed) other[next[k.key >> shift & 0xFFFF]++] = k;
        keyed.swap(other);
    }
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = keyed[i].position;
}

// Sorts the positions by the keys; ties keep their order. Each key is a
// stable sort of its own, the last key first, so earlier keys decide.
void sortSelection(const SearchIndex& index, std::vector<std::uint32_t>& positions, const std::vector<SortKey>& keys) {
    std::vector<std::uint32_t> scratch;
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        if (key->field) {
            sortByField(index.fieldValues(*key->field), positions, scratch, key->descending);
        } else {
            sortByTime(index, positions, key->descending);
        }
    }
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
