#include "find/finder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "util/unicode_text.h"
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

// Below this many positions, a comparison sort beats radix passes.
constexpr std::size_t kRadixMin = 2048;

// A position with its sort key.
struct Keyed {
    std::uint64_t key;
    std::uint32_t position;
    std::int32_t nanos;
};

// Working memory of the sorts and counts, kept from one request to the next:
// a large block freed and taken again costs a page fault per page, which
// is more than the sort itself. A few bytes per record of the largest list
// sorted.
struct SortScratch {
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> byPosition;
    std::vector<std::uint32_t> firstAt;
    std::vector<Instant> instants;
    std::vector<Keyed> keyed;
    std::vector<Keyed> other;
};

// A scratch lent to one request; a few are kept for the next ones, the
// rest are freed, so memory stays bounded however many threads sort.
class ScratchLease {
public:
    ScratchLease() {
        std::lock_guard lock(poolMutex());
        if (!pool().empty()) {
            scratch_ = std::move(pool().back());
            pool().pop_back();
        } else {
            scratch_ = std::make_unique<SortScratch>();
        }
    }
    ~ScratchLease() {
        std::lock_guard lock(poolMutex());
        if (pool().size() < kKept) pool().push_back(std::move(scratch_));
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    SortScratch& operator*() { return *scratch_; }

private:
    static constexpr std::size_t kKept = 2;
    static std::mutex& poolMutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::unique_ptr<SortScratch>>& pool() {
        static std::vector<std::unique_ptr<SortScratch>> p;
        return p;
    }
    std::unique_ptr<SortScratch> scratch_;
};

// Each record's value id, by position.
const std::vector<std::uint32_t>& idsByPosition(const SearchIndex& index, const FieldColumn& column, SortScratch& scratch) {
    std::vector<std::uint32_t>& ids = scratch.byPosition;
    ids.resize(index.size());
    auto out = ids.begin();
    for (std::size_t s = 0; s < index.segmentCount(); ++s) out = std::copy(column.ids(s).begin(), column.ids(s).end(), out);
    return ids;
}

// Stably sorts keyed by key, all keys at most `largest`: least significant
// digit first, eleven bits at a time, as many digits as the largest key has.
void radixSort(std::vector<Keyed>& keyed, std::uint64_t largest, SortScratch& scratch) {
    constexpr int kDigitBits = 11;
    constexpr std::uint64_t kDigitMask = (1u << kDigitBits) - 1;
    std::vector<Keyed>& other = scratch.other;
    other.resize(keyed.size());
    std::vector<std::uint32_t>& next = scratch.counts;
    next.resize(std::size_t{1} << kDigitBits);
    for (int shift = 0; shift < 64 && (largest >> shift) != 0; shift += kDigitBits) {
        std::fill(next.begin(), next.end(), 0);
        for (const Keyed& k : keyed) ++next[k.key >> shift & kDigitMask];
        std::uint32_t sum = 0;
        for (std::uint32_t& n : next) sum += std::exchange(n, sum);
        for (const Keyed& k : keyed) other[next[k.key >> shift & kDigitMask]++] = k;
        keyed.swap(other);
    }
}

// Stably sorts the positions by the field's value key.
void sortByField(const SearchIndex& index, const FieldColumn& column, std::vector<std::uint32_t>& positions,
                 SortScratch& scratch, bool descending) {
    const std::vector<std::uint32_t>& ids = idsByPosition(index, column, scratch);
    std::vector<Keyed>& keyed = scratch.keyed;
    keyed.resize(positions.size());
    std::uint32_t least = std::numeric_limits<std::uint32_t>::max(), most = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        std::uint32_t key = column.key(ids[positions[i]]);
        if (descending) key = ~key;
        keyed[i] = Keyed{key, positions[i], 0};
        least = std::min(least, key);
        most = std::max(most, key);
    }
    if (positions.size() < kRadixMin) {
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) { return x.key < y.key; });
    } else {
        for (Keyed& k : keyed) k.key -= least;
        radixSort(keyed, most - least, scratch);
    }
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = keyed[i].position;
}

// Stably sorts the positions by creation instant.
void sortByTime(const SearchIndex& index, std::vector<std::uint32_t>& positions, SortScratch& scratch, bool descending) {
    std::vector<Instant>& instants = scratch.instants;
    instants.resize(index.size());
    auto out = instants.begin();
    for (std::size_t s = 0; s < index.segmentCount(); ++s) {
        out = std::copy(index.segment(s).instants().begin(), index.segment(s).instants().end(), out);
    }
    std::vector<Keyed>& keyed = scratch.keyed;
    keyed.resize(positions.size());
    std::int64_t least = std::numeric_limits<std::int64_t>::max(), most = std::numeric_limits<std::int64_t>::min();
    bool nanosInRange = true;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const Instant& t = instants[positions[i]];
        keyed[i] = Keyed{static_cast<std::uint64_t>(t.unixSeconds), positions[i], t.nanos};
        least = std::min(least, t.unixSeconds);
        most = std::max(most, t.unixSeconds);
        nanosInRange = nanosInRange && t.nanos >= 0 && t.nanos < 1'000'000'000;
    }
    // Seconds and nanoseconds as one number when the span allows (about
    // 580 years); otherwise compared as a pair.
    constexpr std::uint64_t kSpanLimit = std::numeric_limits<std::uint64_t>::max() / 1'000'000'000 - 1;
    if (positions.size() < kRadixMin || !nanosInRange ||
        static_cast<std::uint64_t>(most) - static_cast<std::uint64_t>(least) > kSpanLimit) {
        auto instant = [](const Keyed& k) { return std::pair(static_cast<std::int64_t>(k.key), k.nanos); };
        std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& x, const Keyed& y) {
            return descending ? instant(y) < instant(x) : instant(x) < instant(y);
        });
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = keyed[i].position;
        return;
    }
    std::uint64_t largest = 0;
    for (Keyed& k : keyed) {
        k.key = (k.key - static_cast<std::uint64_t>(least)) * 1'000'000'000 + static_cast<std::uint64_t>(k.nanos);
        largest = std::max(largest, k.key);
    }
    if (descending) {
        for (Keyed& k : keyed) k.key = largest - k.key;
    }
    radixSort(keyed, largest, scratch);
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = keyed[i].position;
}

// Sorts the positions by the keys; ties keep their order. Each key is a
// stable sort of its own, the last key first, so earlier keys decide.
void sortSelection(const SearchIndex& index, std::vector<std::uint32_t>& positions, const std::vector<SortKey>& keys,
                   SortScratch& scratch) {
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        if (key->field) {
            sortByField(index, index.column(*key->field), positions, scratch, key->descending);
        } else {
            sortByTime(index, positions, scratch, key->descending);
        }
    }
}

FacetResult countValues(const SearchIndex& index, const std::vector<std::uint32_t>& positions, FieldIndex field,
                        SortScratch& scratch) {
    const FieldColumn& column = index.column(field);
    const std::vector<std::uint32_t>& ids = idsByPosition(index, column, scratch);
    std::vector<std::uint32_t>& counts = scratch.counts;
    std::vector<std::uint32_t>& firstAt = scratch.firstAt;  // by id: a selected record holding the value
    counts.assign(column.idCount(), 0);
    firstAt.resize(column.idCount());
    for (std::uint32_t p : positions) {
        if (counts[ids[p]]++ == 0) firstAt[ids[p]] = p;
    }
    struct Counted {
        std::uint32_t count, key, id;
    };
    std::vector<Counted> counted;
    for (std::uint32_t id = 0; id < counts.size(); ++id) {
        if (counts[id] > 0) counted.push_back(Counted{counts[id], column.key(id), id});
    }
    const auto& entries = index.list()->entries();
    auto text = [&](std::uint32_t id) -> std::string_view { return fieldText(*entries[firstAt[id]], field); };
    // Largest count first; equal counts in collation order, then byte order.
    std::sort(counted.begin(), counted.end(), [&](const Counted& a, const Counted& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.key != b.key) return a.key < b.key;
        return text(a.id) < text(b.id);
    });
    FacetResult result{field, {}};
    result.counts.reserve(counted.size());
    for (const Counted& c : counted) result.counts.push_back(FacetCount{text(c.id), c.count});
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
        // A term with a piece no segment holds ends the search at once;
        // segments, then blocks, whose filter rules out a term are skipped
        // whole; the rest are searched record by record.
        std::vector<std::unique_ptr<SearchTerm>> terms;
        for (const std::string& term : request.terms) terms.push_back(std::make_unique<SearchTerm>(term));
        auto mayHoldAll = [&](const auto& part) {
            return std::all_of(terms.begin(), terms.end(), [&](const auto& t) { return part.mayHold(t->pieces()); });
        };
        std::uint32_t p = 0;
        const std::size_t segments = mayHoldAll(*index) ? index->segmentCount() : 0;
        // The records of a segment's blocks that may hold the terms, with
        // their positions.
        std::vector<const RecordText*> candidates;
        std::vector<std::uint32_t> positions;
        for (std::size_t s = 0; s < segments; ++s) {
            const Segment& segment = index->segment(s);
            if (!mayHoldAll(segment)) {
                p += static_cast<std::uint32_t>(segment.size());
                continue;
            }
            // Blocks, then records, lie spread over the heap and each is
            // reached through a chain of objects: the ones some places ahead
            // are fetched one link further each step, so that no step waits
            // on memory.
            candidates.clear();
            positions.clear();
            const auto& blocks = segment.blocks();
            for (std::size_t j = 0; j < blocks.size(); ++j) {
                if (j + 4 < blocks.size()) __builtin_prefetch(blocks[j + 4].get());
                if (j + 2 < blocks.size()) {
                    for (const auto& t : terms) blocks[j + 2]->prefetchFor(t->pieces());
                }
                const auto& records = blocks[j]->records();
                if (mayHoldAll(*blocks[j])) {
                    for (std::size_t k = 0; k < records.size(); ++k) {
                        candidates.push_back(records[k].get());
                        positions.push_back(p + static_cast<std::uint32_t>(k));
                    }
                }
                p += static_cast<std::uint32_t>(records.size());
            }
            const std::size_t n = candidates.size();
            for (std::size_t k = 0; k < n; ++k) {
                if (k + 12 < n) __builtin_prefetch(candidates[k + 12]);
                if (k + 9 < n) candidates[k + 9]->prefetchEntry();
                if (k + 6 < n) candidates[k + 6]->prefetchRecord();
                if (k + 3 < n) candidates[k + 3]->prefetchTexts();
                const RecordText& text = *candidates[k];
                bool all = std::all_of(terms.begin(), terms.end(), [&](const auto& t) { return text.contains(*t); });
                if (all && (request.filters.empty() || passesFilters(text.entry(), request.filters))) {
                    selection.positions.push_back(positions[k]);
                }
            }
        }
    }
    if (request.sort.empty() && request.facets.empty()) return selection;
    ScratchLease scratch;
    if (!request.sort.empty()) sortSelection(*index, selection.positions, request.sort, *scratch);
    for (FieldIndex field : request.facets) {
        selection.facets.push_back(countValues(*index, selection.positions, field, *scratch));
    }
    return selection;
}

}  // namespace find
