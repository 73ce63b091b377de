#include "find/search_index.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "find/text.h"

namespace find {

namespace {

// Records per block: small enough that a term found in one record in fifty
// still lets most blocks be skipped.
constexpr std::size_t kBlockRecords = 8;

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Bytes with the ASCII letters lowered; folding ASCII text does no more.
constexpr std::array<unsigned char, 256> kLower = [] {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
    return table;
}();

std::uint64_t pieceHash(unsigned char a, unsigned char b, unsigned char c) {
    std::uint64_t x = a | static_cast<std::uint64_t>(b) << 8 | static_cast<std::uint64_t>(c) << 16;
    x *= 0x9E3779B97F4A7C15ULL;
    return x ^ (x >> 29);
}

// Calls each(hash) for every three-byte piece of the text with its ASCII
// letters lowered.
template <class Each>
void forEachPiece(std::string_view text, Each&& each) {
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) each(pieceHash(kLower[t[i]], kLower[t[i + 1]], kLower[t[i + 2]]));
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const std::string& fieldText(const storage::StoredCustomer& entry, FieldIndex field) {
    return entry.customer().*models::kTextFields[field].member;
}

// Values in the order of FieldValues: root collation, then bytes.
int compareValues(std::string_view a, std::string_view b) {
    if (int c = collate(a, b); c != 0) return c;
    return a.compare(b);
}

// The values of one field worked out from the records alone.
std::unique_ptr<FieldValues> makeValues(const std::vector<storage::StoredCustomerPtr>& entries, FieldIndex field) {
    auto made = std::make_unique<FieldValues>();
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::string_view> texts;  // distinct values in order of first appearance
    made->valueId.resize(entries.size());
    for (std::size_t p = 0; p < entries.size(); ++p) {
        std::string_view text = fieldText(*entries[p], field);
        auto [it, fresh] = ids.emplace(text, static_cast<std::uint32_t>(texts.size()));
        if (fresh) texts.push_back(text);
        made->valueId[p] = it->second;
    }
    // Short key prefixes order most values; only values whose prefixes fill
    // the whole length and agree are compared by the collator.
    std::vector<std::string> prefixes(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) prefixes[i] = collationKeyPrefix(texts[i]);
    auto collated = [&](std::uint32_t a, std::uint32_t b) {
        if (int c = prefixes[a].compare(prefixes[b]); c != 0) return c;
        return prefixes[a].size() < kCollationPrefixBytes ? 0 : collate(texts[a], texts[b]);
    };
    std::vector<std::uint32_t> order(texts.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (int c = collated(a, b); c != 0) return c < 0;
        return texts[a] < texts[b];
    });
    std::vector<std::uint32_t> newId(order.size());
    made->values.resize(order.size());
    made->rank.resize(order.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        newId[order[i]] = i;
        made->values[i] = texts[order[i]];
        made->rank[i] = i > 0 && collated(order[i - 1], order[i]) == 0 ? made->rank[i - 1] : i;
    }
    for (std::uint32_t& id : made->valueId) id = newId[id];
    return made;
}

// The values of one field for a snapshot worked out from those of the
// previous one: previousAt[p] is the position in the previous snapshot of
// the record at p, or kNone for a record new to this one. Only new records'
// values are collated (a binary search each); the rest is renumbering.
std::unique_ptr<FieldValues> carryValues(const FieldValues& old, const std::vector<std::uint32_t>& previousAt,
                                         const std::vector<storage::StoredCustomerPtr>& entries, FieldIndex field) {
    const std::size_t oldCount = old.values.size();
    std::vector<std::uint32_t> newIdOfOld(oldCount, kNone);
    std::vector<char> oldUsed(oldCount, 0);

    // A new record's value: one the previous snapshot knew, or one to insert
    // before the old value at `at`.
    struct NewValue {
        std::uint32_t position;
        std::uint32_t oldId = kNone;
        std::uint32_t at = 0;
    };
    std::vector<NewValue> fresh;
    for (std::size_t p = 0; p < entries.size(); ++p) {
        if (previousAt[p] != kNone) {
            oldUsed[old.valueId[previousAt[p]]] = 1;
            continue;
        }
        std::string_view text = fieldText(*entries[p], field);
        auto it = std::lower_bound(old.values.begin(), old.values.end(), text,
                                   [](std::string_view a, std::string_view b) { return compareValues(a, b) < 0; });
        NewValue v{static_cast<std::uint32_t>(p)};
        v.at = static_cast<std::uint32_t>(it - old.values.begin());
        if (it != old.values.end() && *it == text) {
            v.oldId = v.at;
            oldUsed[v.oldId] = 1;
        }
        fresh.push_back(v);
    }
    // Values to insert, in order, each once.
    std::vector<NewValue> inserted;
    for (const NewValue& v : fresh) {
        if (v.oldId == kNone) inserted.push_back(v);
    }
    auto textAt = [&](std::uint32_t position) -> std::string_view { return fieldText(*entries[position], field); };
    std::sort(inserted.begin(), inserted.end(), [&](const NewValue& a, const NewValue& b) {
        if (a.at != b.at) return a.at < b.at;
        return compareValues(textAt(a.position), textAt(b.position)) < 0;
    });
    inserted.erase(std::unique(inserted.begin(), inserted.end(),
                               [&](const NewValue& a, const NewValue& b) { return textAt(a.position) == textAt(b.position); }),
                   inserted.end());

    auto made = std::make_unique<FieldValues>();
    std::vector<std::uint32_t> insertedId(inserted.size());
    // Merges kept old values and inserted ones; a value ranks with the one
    // before it when the two collate equal.
    std::string_view lastText;
    std::uint32_t lastOld = kNone;
    auto emit = [&](std::string_view text, std::uint32_t oldId) {
        const auto id = static_cast<std::uint32_t>(made->values.size());
        bool equal = false;
        if (id > 0) {
            equal = oldId != kNone && lastOld != kNone ? old.rank[oldId] == old.rank[lastOld] : collate(lastText, text) == 0;
        }
        made->rank.push_back(equal ? made->rank.back() : id);
        made->values.push_back(text);
        lastText = text;
        lastOld = oldId;
        return id;
    };
    std::size_t next = 0;
    for (std::uint32_t k = 0; k <= oldCount; ++k) {
        for (; next < inserted.size() && inserted[next].at == k; ++next) {
            insertedId[next] = emit(textAt(inserted[next].position), kNone);
        }
        if (k < oldCount && oldUsed[k]) newIdOfOld[k] = emit(old.values[k], k);
    }

    made->valueId.resize(entries.size());
    for (std::size_t p = 0; p < entries.size(); ++p) {
        if (previousAt[p] != kNone) made->valueId[p] = newIdOfOld[old.valueId[previousAt[p]]];
    }
    for (const NewValue& v : fresh) {
        if (v.oldId != kNone) {
            made->valueId[v.position] = newIdOfOld[v.oldId];
            continue;
        }
        auto it = std::lower_bound(inserted.begin(), inserted.end(), v, [&](const NewValue& a, const NewValue& b) {
            if (a.at != b.at) return a.at < b.at;
            return compareValues(textAt(a.position), textAt(b.position)) < 0;
        });
        made->valueId[v.position] = insertedId[static_cast<std::size_t>(it - inserted.begin())];
    }
    // The views must point into this snapshot's records, not the previous one's.
    for (std::size_t p = 0; p < entries.size(); ++p) made->values[made->valueId[p]] = textAt(static_cast<std::uint32_t>(p));
    return made;
}

}  // namespace

std::vector<std::uint64_t> termPieces(std::string_view foldedTerm) {
    std::vector<std::uint64_t> pieces;
    forEachPiece(foldedTerm, [&](std::uint64_t h) { pieces.push_back(h); });
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

SearchTerm::SearchTerm(std::string folded)
    : text_(std::move(folded)),
      pieces_(termPieces(text_)),
      ascii_(isAscii(text_)),
      // Haystacks are read lowered: a capital in the term never matches.
      matchable_(std::none_of(text_.begin(), text_.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {}

bool SearchTerm::occursIn(std::string_view haystack) const {
    const std::size_t n = text_.size();
    if (n == 0) return true;
    if (haystack.size() < n || !matchable_) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(haystack.data());
    const auto* t = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t last = n - 1;
    const std::size_t end = haystack.size() - n;  // the last place the term can start
    auto middleMatches = [&](std::size_t at) {
        for (std::size_t k = 1; k < last; ++k) {
            if (kLower[h[at + k]] != t[k]) return false;
        }
        return true;
    };
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen places at a time: those whose first and last bytes match
    // (a lower-case letter in the term matches either case: setting bit
    // 0x20 lowers exactly the capitals) are checked in full.
    auto caseBit = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
    const __m128i firstByte = _mm_set1_epi8(static_cast<char>(t[0]));
    const __m128i lastByte = _mm_set1_epi8(static_cast<char>(t[last]));
    const __m128i firstCase = _mm_set1_epi8(caseBit(t[0]));
    const __m128i lastCase = _mm_set1_epi8(caseBit(t[last]));
    for (; i + 15 <= end; i += 16) {
        __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), firstCase);
        __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + last)), lastCase);
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, firstByte), _mm_cmpeq_epi8(b, lastByte))));
        while (mask != 0) {
            if (middleMatches(i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= end; ++i) {
        if (kLower[h[i]] == t[0] && kLower[h[i + last]] == t[last] && middleMatches(i)) return true;
    }
    return false;
}

RecordText::RecordText(storage::StoredCustomerPtr entry) : entry_(std::move(entry)) {
    for (std::size_t i = 0; i < models::kTextFields.size(); ++i) {
        const std::string& text = fieldText(*entry_, i);
        if (isAscii(text)) {
            asciiFields_ |= static_cast<std::uint16_t>(1u << i);
        } else {
            folded_ += foldCase(text);
            folded_ += '\n';
        }
    }
    folded_.shrink_to_fit();
}

void RecordText::prefetchRecord() const {
    const auto* bytes = reinterpret_cast<const char*>(&entry_->customer());
    for (std::size_t at = 0; at < sizeof(models::Customer); at += 64) __builtin_prefetch(bytes + at);
}

void RecordText::prefetchTexts() const {
    for (std::size_t i = 0; i < models::kTextFields.size(); ++i) {
        if (asciiFields_ >> i & 1) __builtin_prefetch(fieldText(*entry_, i).data());
    }
    if (!folded_.empty()) __builtin_prefetch(folded_.data());
}

bool RecordText::contains(const SearchTerm& term) const {
    if (term.ascii()) {
        for (std::size_t i = 0; i < models::kTextFields.size(); ++i) {
            if ((asciiFields_ >> i & 1) && term.occursIn(fieldText(*entry_, i))) return true;
        }
    }
    return !folded_.empty() && term.occursIn(folded_);
}

Block::Block(std::vector<std::shared_ptr<const RecordText>> records) : records_(std::move(records)) {
    std::size_t bytes = 0;
    for (const auto& r : records_) r->forEachText([&](std::string_view text) { bytes += text.size(); });
    // About two to four bits for each byte of text; two probes per piece.
    std::size_t bits = 64;
    while (bits < bytes * 2) bits *= 2;
    bits_.assign(bits / 64, 0);
    mask_ = bits - 1;
    for (const auto& r : records_) {
        r->forEachText([&](std::string_view text) {
            forEachPiece(text, [&](std::uint64_t h) {
                std::uint64_t a = h & mask_, b = (h >> 32) & mask_;
                bits_[a / 64] |= 1ULL << (a % 64);
                bits_[b / 64] |= 1ULL << (b % 64);
            });
        });
    }
}

bool Block::mayHold(const std::vector<std::uint64_t>& pieces) const {
    for (std::uint64_t h : pieces) {
        std::uint64_t a = h & mask_, b = (h >> 32) & mask_;
        if (!(bits_[a / 64] >> (a % 64) & 1) || !(bits_[b / 64] >> (b % 64) & 1)) return false;
    }
    return true;
}

std::size_t Block::memoryBytes() const {
    return sizeof(*this) + records_.capacity() * sizeof(records_[0]) + bits_.capacity() * sizeof(std::uint64_t);
}

SearchIndex::SearchIndex(storage::CustomerList list, const SearchIndex* previous) : list_(std::move(list)) {
    const auto& entries = list_->entries();
    records_.reserve(entries.size());
    std::vector<std::uint32_t> previousAt(entries.size(), kNone);
    // Snapshots share most records, usually at nearby positions: try the
    // same position first and fall back to a lookup by record.
    // The record lists are compared, not the record forms, which lie
    // spread over the heap.
    std::unordered_map<const storage::StoredCustomer*, std::uint32_t> known;
    bool mapped = false;
    static const std::vector<storage::StoredCustomerPtr> kNoEntries;
    const auto& before = previous != nullptr ? previous->list_->entries() : kNoEntries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const storage::StoredCustomer* entry = entries[i].get();
        if (previous != nullptr) {
            if (i < before.size() && before[i].get() == entry) {
                previousAt[i] = static_cast<std::uint32_t>(i);
            } else {
                if (!mapped) {
                    known.reserve(before.size());
                    for (std::size_t k = 0; k < before.size(); ++k) {
                        known.emplace(before[k].get(), static_cast<std::uint32_t>(k));
                    }
                    mapped = true;
                }
                if (auto it = known.find(entry); it != known.end()) previousAt[i] = it->second;
            }
        }
        if (previousAt[i] != kNone) {
            records_.push_back(previous->records_[previousAt[i]]);
        } else {
            records_.push_back(std::make_shared<const RecordText>(entries[i]));
            ++madeFresh_;
        }
    }

    // Blocks: the previous index's block that starts at a record is taken
    // over when its records follow in the same order here; the records
    // between taken-over blocks form new blocks, cut where a previous block
    // would start.
    std::unordered_map<const storage::StoredCustomer*, const std::shared_ptr<const Block>*> starts;
    if (previous != nullptr) {
        starts.reserve(previous->blocks_.size());
        for (const auto& b : previous->blocks_) starts.emplace(&b->records().front()->entry(), &b);
    }
    auto takeOver = [&](std::size_t at) -> const std::shared_ptr<const Block>* {
        auto it = starts.find(&records_[at]->entry());
        if (it == starts.end()) return nullptr;
        const auto& run = (*it->second)->records();
        std::size_t next = at + run.size();
        if (next > records_.size()) return nullptr;
        // A short block followed by new records is made again with them,
        // so that records added one at a time still fill whole blocks.
        if (run.size() < kBlockRecords && next < records_.size() && !starts.contains(&records_[next]->entry())) {
            return nullptr;
        }
        for (std::size_t k = 0; k < run.size(); ++k) {
            if (run[k] != records_[at + k]) return nullptr;
        }
        return it->second;
    };
    std::size_t at = 0;
    while (at < records_.size()) {
        blockStarts_.push_back(at);
        if (const auto* kept = takeOver(at)) {
            blocks_.push_back(*kept);
            at += (*kept)->records().size();
            continue;
        }
        std::size_t end = at + 1;
        while (end < records_.size() && end - at < kBlockRecords && !starts.contains(&records_[end]->entry())) ++end;
        blocks_.push_back(std::make_shared<const Block>(
            std::vector<std::shared_ptr<const RecordText>>(records_.begin() + static_cast<std::ptrdiff_t>(at),
                                                           records_.begin() + static_cast<std::ptrdiff_t>(end))));
        ++blocksMade_;
        at = end;
    }

    // Field values the previous index had made are carried over now, while
    // its records are still at hand; the others wait for their first use.
    if (previous != nullptr) {
        for (std::size_t f = 0; f < fields_.size(); ++f) {
            const FieldValues* old = previous->ready_[f].load(std::memory_order_acquire);
            if (old == nullptr) continue;
            fields_[f] = carryValues(*old, previousAt, entries, f);
            ready_[f].store(fields_[f].get(), std::memory_order_release);
            ++fieldsCarried_;
        }
        if (const std::vector<Instant>* old = previous->instantsReady_.load(std::memory_order_acquire)) {
            instants_ = std::make_unique<std::vector<Instant>>(entries.size());
            for (std::size_t p = 0; p < entries.size(); ++p) {
                const util::Time& t = entries[p]->customer().CreatedAt;
                (*instants_)[p] = previousAt[p] != kNone ? (*old)[previousAt[p]] : Instant{t.unixSeconds, t.nanos};
            }
            instantsReady_.store(instants_.get(), std::memory_order_release);
        }
    }
}

const std::vector<Instant>& SearchIndex::instants() const {
    if (const std::vector<Instant>* ready = instantsReady_.load(std::memory_order_acquire)) return *ready;
    std::call_once(instantsOnce_, [&] {
        const auto& entries = list_->entries();
        instants_ = std::make_unique<std::vector<Instant>>(entries.size());
        for (std::size_t p = 0; p < entries.size(); ++p) {
            const util::Time& t = entries[p]->customer().CreatedAt;
            (*instants_)[p] = Instant{t.unixSeconds, t.nanos};
        }
        instantsReady_.store(instants_.get(), std::memory_order_release);
    });
    return *instants_;
}

const FieldValues& SearchIndex::fieldValues(FieldIndex field) const {
    if (const FieldValues* ready = ready_[field].load(std::memory_order_acquire)) return *ready;
    std::call_once(fieldOnce_[field], [&] {
        fields_[field] = makeValues(list_->entries(), field);
        ready_[field].store(fields_[field].get(), std::memory_order_release);
    });
    return *fields_[field];
}

std::size_t SearchIndex::memoryBytes() const {
    std::size_t bytes = sizeof(*this) + records_.capacity() * sizeof(records_[0]);
    for (const auto& r : records_) bytes += r->memoryBytes() + 16;  // 16: the shared count's block
    bytes += blocks_.capacity() * sizeof(blocks_[0]) + blockStarts_.capacity() * sizeof(std::size_t);
    for (const auto& b : blocks_) bytes += b->memoryBytes() + 16;
    for (const auto& slot : ready_) {
        const FieldValues* v = slot.load(std::memory_order_acquire);
        if (v == nullptr) continue;
        bytes += sizeof(*v) + v->valueId.capacity() * sizeof(std::uint32_t) +
                 v->values.capacity() * sizeof(std::string_view) + v->rank.capacity() * sizeof(std::uint32_t);
    }
    if (const std::vector<Instant>* v = instantsReady_.load(std::memory_order_acquire)) {
        bytes += v->capacity() * sizeof(Instant);
    }
    return bytes;
}

std::size_t SearchIndex::textBytes() const {
    std::size_t bytes = 0;
    for (const auto& entry : list_->entries()) {
        for (std::size_t f = 0; f < models::kTextFields.size(); ++f) bytes += fieldText(*entry, f).size();
    }
    return bytes;
}

}  // namespace find
