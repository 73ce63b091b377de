#include "find/search_index.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/unicode_text.h"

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

// How common each byte is in text, roughly (higher is more common):
// letters by their frequency in English, then digits, bytes of characters
// beyond ASCII, the rest. It only decides which two bytes of a term a
// search looks for first.
constexpr std::array<unsigned char, 256> kCommon = [] {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = i < 0x80 ? 30 : 60;
    for (int c = '0'; c <= '9'; ++c) table[c] = 100;
    constexpr std::string_view kByFrequency = "etaoinshrdlcumwfgypbvkjxqz";
    for (std::size_t i = 0; i < kByFrequency.size(); ++i) {
        const auto common = static_cast<unsigned char>(240 - 6 * i);
        table[static_cast<unsigned char>(kByFrequency[i])] = common;
        table[static_cast<unsigned char>(kByFrequency[i] - 'a' + 'A')] = common;
    }
    table[' '] = 250;
    return table;
}();

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const std::string& fieldText(const storage::StoredCustomer& entry, FieldIndex field) {
    return entry.customer().*models::kTextFields[field].member;
}

// Values in dictionary order: root collation, then bytes.
int compareValues(std::string_view a, std::string_view b) {
    if (int c = util::collate(a, b); c != 0) return c;
    return a.compare(b);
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
      matchable_(std::none_of(text_.begin(), text_.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    auto common = [&](std::size_t at) { return kCommon[static_cast<unsigned char>(text_[at])]; };
    for (std::size_t at = 1; at < text_.size(); ++at) {
        if (common(at) < common(rare_)) rare_ = at;
    }
    rarer_ = rare_;
    for (std::size_t at = 0; at < text_.size(); ++at) {
        if (at != rare_ && (rarer_ == rare_ || common(at) < common(rarer_))) rarer_ = at;
    }
}

bool SearchTerm::occursIn(std::string_view haystack) const {
    const std::size_t n = text_.size();
    if (n == 0) return true;
    if (haystack.size() < n || !matchable_) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(haystack.data());
    const auto* t = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t end = haystack.size() - n;  // the last place the term can start
    auto matches = [&](std::size_t at) {
        for (std::size_t k = 0; k < n; ++k) {
            if (kLower[h[at + k]] != t[k]) return false;
        }
        return true;
    };
    const std::size_t a = rare_, b = rarer_;
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen places at a time: those where the term's two rarest bytes
    // match (a lower-case letter in the term matches either case: setting
    // bit 0x20 lowers exactly the capitals) are compared in full.
    if (end >= 15) {
        auto caseBit = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
        const __m128i aByte = _mm_set1_epi8(static_cast<char>(t[a]));
        const __m128i bByte = _mm_set1_epi8(static_cast<char>(t[b]));
        const __m128i aCase = _mm_set1_epi8(caseBit(t[a]));
        const __m128i bCase = _mm_set1_epi8(caseBit(t[b]));
        // Bit k: place at + k may hold the term.
        auto candidates = [&](std::size_t at) {
            __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + a)), aCase);
            __m128i y = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + b)), bCase);
            return static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, aByte), _mm_cmpeq_epi8(y, bByte))));
        };
        auto anyMatches = [&](std::size_t at, unsigned mask) {
            for (; mask != 0; mask &= mask - 1) {
                if (matches(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
            }
            return false;
        };
        for (; i + 15 <= end; i += 16) {
            if (anyMatches(i, candidates(i))) return true;
        }
        // The last places, fewer than sixteen, in one step that overlaps
        // the places already checked (their bits cleared).
        if (i > end) return false;
        const std::size_t at = end - 15;
        return anyMatches(at, candidates(at) & (~0u << (i - at)));
    }
#endif
    for (; i <= end; ++i) {
        if (kLower[h[i + a]] == t[a] && kLower[h[i + b]] == t[b] && matches(i)) return true;
    }
    return false;
}

RecordText::RecordText(storage::StoredCustomerPtr entry) : entry_(std::move(entry)) {
    for (std::size_t i = 0; i < models::kTextFields.size(); ++i) {
        const std::string& text = fieldText(*entry_, i);
        if (isAscii(text)) {
            asciiFields_ |= static_cast<std::uint16_t>(1u << i);
        } else {
            folded_ += util::foldCase(text);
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
    const models::Customer& record = entry_->customer();
    for (std::size_t i = 0; i < models::kTextFields.size(); ++i) {
        if (asciiFields_ >> i & 1) __builtin_prefetch((record.*models::kTextFields[i].member).data());
    }
    if (!folded_.empty()) __builtin_prefetch(folded_.data());
}

bool RecordText::contains(const SearchTerm& term) const {
    if (term.ascii() && asciiFields_ != 0) {
        const models::Customer& record = entry_->customer();
        for (std::size_t i = 0; i < models::kTextFields.size(); ++i) {
            if ((asciiFields_ >> i & 1) && term.occursIn(record.*models::kTextFields[i].member)) return true;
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

void Block::prefetchFor(const std::vector<std::uint64_t>& pieces) const {
    for (std::uint64_t h : pieces) {
        std::uint64_t a = h & mask_, b = (h >> 32) & mask_;
        __builtin_prefetch(&bits_[a / 64]);
        __builtin_prefetch(&bits_[b / 64]);
    }
}

std::size_t Block::memoryBytes() const {
    return sizeof(*this) + records_.capacity() * sizeof(records_[0]) + bits_.capacity() * sizeof(std::uint64_t);
}

namespace {

// The distinct piece buckets of the blocks' records' texts.
std::vector<std::uint32_t> bucketsOf(const std::vector<std::shared_ptr<const Block>>& blocks) {
    BucketCollector& collector = BucketCollector::local();
    for (const auto& block : blocks) {
        for (const auto& record : block->records()) {
            record->forEachText([&](std::string_view text) { forEachPiece(text, [&](std::uint64_t h) { collector.add(h); }); });
        }
    }
    return collector.take();
}

}  // namespace

Segment::Segment(std::vector<std::shared_ptr<const Block>> blocks, std::vector<std::uint32_t>& buckets)
    : blocks_(std::move(blocks)) {
    for (const auto& block : blocks_) {
        for (const auto& record : block->records()) {
            const util::Time& t = record->entry().customer().CreatedAt;
            instants_.push_back(Instant{t.unixSeconds, t.nanos});
        }
    }
    instants_.shrink_to_fit();
    buckets = bucketsOf(blocks_);
    filter_ = BucketFilter(buckets);
}

bool Segment::mayHold(const std::vector<std::uint64_t>& pieces) const {
    return std::all_of(pieces.begin(), pieces.end(), [&](std::uint64_t h) { return filter_.mayHold(pieceBucket(h)); });
}

std::vector<std::uint32_t> Segment::buckets() const { return bucketsOf(blocks_); }

std::size_t Segment::memoryBytes() const {
    std::size_t bytes = sizeof(*this) + blocks_.capacity() * sizeof(blocks_[0]) + instants_.capacity() * sizeof(Instant) +
                        filter_.memoryBytes() - sizeof(filter_);
    for (const auto& block : blocks_) {
        bytes += block->memoryBytes() + 16;  // 16: the shared count's block
        for (const auto& record : block->records()) bytes += record->memoryBytes() + 16;
    }
    return bytes;
}

std::size_t FieldColumn::memoryBytes() const {
    std::size_t bytes = sizeof(*this) + runs_.capacity() * sizeof(runs_[0]) + keys_.capacity() * sizeof(keys_[0]) +
                        keys_.size() * (sizeof(KeyChunk) + 16);
    for (const auto& run : runs_) bytes += sizeof(*run) + run->capacity() * sizeof(std::uint32_t) + 16;
    return bytes;
}

// The distinct values of one field seen along a line of snapshots, each
// with an id that never changes and a key that orders as the values
// collate. It is handed from one index to the next, and only the index
// being made (or the first caller making a field's column) changes it, so
// it needs no lock of its own. Snapshots read only the key chunks it
// published, which it copies before writing again.
//
// A value keeps the record that first held it alive, also after the record
// left the snapshots; worn() tells when so many may be gone that the
// dictionary should be made afresh.
class ValueDictionary {
public:
    explicit ValueDictionary(FieldIndex field) : field_(field) {}

    std::uint32_t size() const { return static_cast<std::uint32_t>(holders_.size()); }

    // The id of the entry's value; a value not seen before gets the next id
    // and waits for settle() to be given its key.
    std::uint32_t intern(const storage::StoredCustomerPtr& entry);
    // Places the values interned since the last call in order and gives them keys.
    void settle();
    // The keys as they are now. Chunks handed out are copied before any
    // later write.
    std::vector<std::shared_ptr<const KeyChunk>> publish();

    // Records that left the snapshots since the dictionary was made.
    void dropped(std::size_t records) { dropped_ += records; }
    void markMade() { made_ = size(); }
    bool worn() const { return size() > 2 * made_ + 4096 || dropped_ > made_ / 2 + 4096; }
    std::size_t memoryBytes() const {
        return sizeof(*this) + holders_.capacity() * sizeof(holders_[0]) + slots_.capacity() * sizeof(std::uint64_t) +
               sorted_.capacity() * sizeof(std::uint32_t) + chunks_.capacity() * sizeof(chunks_[0]);
    }

private:
    std::string_view text(std::uint32_t id) const { return fieldText(*holders_[id], field_); }
    std::uint32_t keyOf(std::uint32_t id) const { return (*chunks_[id / kKeyChunkValues])[id % kKeyChunkValues]; }
    void setKey(std::uint32_t id, std::uint32_t key);
    void renumber();
    void placeOne(std::uint32_t id);
    void placeMany(const std::vector<std::uint32_t>& ids);
    void growTable();

    // Keys lie strictly between these two.
    static constexpr std::uint32_t kBelowAll = 0;
    static constexpr std::uint32_t kAboveAll = std::numeric_limits<std::uint32_t>::max();
    // Above this many new values, they are merged in at once and every key
    // is given again.
    static constexpr std::size_t kPlacedOneByOne = 16;

    FieldIndex field_;
    std::vector<storage::StoredCustomerPtr> holders_;  // by id: a record holding the value
    // Open addressing by a 32-bit hash of the text: hash << 32 | id + 1; 0 is empty.
    std::vector<std::uint64_t> slots_;
    std::vector<std::uint32_t> sorted_;  // placed ids in collation order, then byte order
    std::vector<std::shared_ptr<KeyChunk>> chunks_;
    std::vector<char> owned_;  // by chunk: copied since the last publish, so no snapshot reads it
    std::vector<std::uint32_t> pending_;
    std::size_t made_ = 0;
    std::size_t dropped_ = 0;
};

namespace {

std::uint32_t textHash(std::string_view text) {
    const std::uint64_t h = std::hash<std::string_view>{}(text);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

void ValueDictionary::growTable() {
    std::size_t capacity = 64;
    while (capacity < 4 * (holders_.size() + 1)) capacity *= 2;
    std::vector<std::uint64_t> slots(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::uint64_t slot : slots_) {
        if (slot == 0) continue;
        std::size_t i = (slot >> 32) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = slot;
    }
    slots_.swap(slots);
}

std::uint32_t ValueDictionary::intern(const storage::StoredCustomerPtr& entry) {
    if ((holders_.size() + 1) * 2 > slots_.size()) growTable();
    std::string_view value = fieldText(*entry, field_);
    const std::uint32_t hash = textHash(value);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
        const auto id = static_cast<std::uint32_t>(slots_[i] & 0xFFFFFFFFu) - 1;
        if ((slots_[i] >> 32) == hash && text(id) == value) return id;
    }
    const std::uint32_t id = size();
    holders_.push_back(entry);
    slots_[i] = static_cast<std::uint64_t>(hash) << 32 | (id + 1);
    pending_.push_back(id);
    return id;
}

void ValueDictionary::setKey(std::uint32_t id, std::uint32_t key) {
    const std::size_t c = id / kKeyChunkValues;
    while (chunks_.size() <= c) {
        chunks_.push_back(std::make_shared<KeyChunk>());
        owned_.push_back(1);
    }
    if (!owned_[c]) {
        chunks_[c] = std::make_shared<KeyChunk>(*chunks_[c]);
        owned_[c] = 1;
    }
    (*chunks_[c])[id % kKeyChunkValues] = key;
}

std::vector<std::shared_ptr<const KeyChunk>> ValueDictionary::publish() {
    std::fill(owned_.begin(), owned_.end(), 0);
    return {chunks_.begin(), chunks_.end()};
}

// Gives every placed value a key again, evenly spaced; values that shared
// a key still do.
void ValueDictionary::renumber() {
    std::size_t groups = 0;
    for (std::size_t i = 0; i < sorted_.size(); ++i) {
        if (i == 0 || keyOf(sorted_[i]) != keyOf(sorted_[i - 1])) ++groups;
    }
    const auto step = static_cast<std::uint32_t>(kAboveAll / (groups + 1));
    std::uint32_t group = 0;
    std::uint32_t previousOld = 0;
    for (std::size_t i = 0; i < sorted_.size(); ++i) {
        const std::uint32_t old = keyOf(sorted_[i]);
        if (i == 0 || old != previousOld) ++group;
        previousOld = old;
        setKey(sorted_[i], group * step);
    }
}

void ValueDictionary::placeOne(std::uint32_t id) {
    const std::string_view value = text(id);
    const auto at = static_cast<std::size_t>(
        std::lower_bound(sorted_.begin(), sorted_.end(), value,
                         [&](std::uint32_t x, std::string_view v) { return compareValues(text(x), v) < 0; }) -
        sorted_.begin());
    // Collating equal to a neighbour: its key. Otherwise one between the
    // neighbours' keys, making room first when there is none.
    std::optional<std::uint32_t> key;
    if (at > 0 && util::collate(text(sorted_[at - 1]), value) == 0) key = keyOf(sorted_[at - 1]);
    if (!key && at < sorted_.size() && util::collate(value, text(sorted_[at])) == 0) key = keyOf(sorted_[at]);
    if (!key) {
        auto bounds = [&] {
            return std::pair(at > 0 ? keyOf(sorted_[at - 1]) : kBelowAll, at < sorted_.size() ? keyOf(sorted_[at]) : kAboveAll);
        };
        auto [low, high] = bounds();
        if (high - low < 2) {
            renumber();
            std::tie(low, high) = bounds();
        }
        key = low + (high - low) / 2;
    }
    setKey(id, *key);
    sorted_.insert(sorted_.begin() + static_cast<std::ptrdiff_t>(at), id);
}

void ValueDictionary::placeMany(const std::vector<std::uint32_t>& ids) {
    // The new values in order: short key prefixes order most of them; only
    // values whose prefixes fill the whole length and agree are compared by
    // the collator.
    std::vector<std::string> prefixes(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) prefixes[i] = util::collationKeyPrefix(text(ids[i]));
    auto collated = [&](std::size_t a, std::size_t b) {
        if (int c = prefixes[a].compare(prefixes[b]); c != 0) return c;
        return prefixes[a].size() < util::kCollationPrefixBytes ? 0 : util::collate(text(ids[a]), text(ids[b]));
    };
    std::vector<std::size_t> order(ids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (int c = collated(a, b); c != 0) return c < 0;
        return text(ids[a]) < text(ids[b]);
    });

    // Merged with the placed values; each new one found by a binary search
    // from where the one before it went.
    constexpr std::size_t kOld = std::numeric_limits<std::size_t>::max();
    std::vector<std::uint32_t> merged;
    std::vector<std::size_t> newAt;  // by merged position: index into ids, or kOld
    merged.reserve(sorted_.size() + ids.size());
    newAt.reserve(sorted_.size() + ids.size());
    auto from = sorted_.begin();
    for (std::size_t k : order) {
        const std::string_view value = text(ids[k]);
        auto to = std::lower_bound(from, sorted_.end(), value,
                                   [&](std::uint32_t x, std::string_view v) { return compareValues(text(x), v) < 0; });
        for (; from != to; ++from) {
            merged.push_back(*from);
            newAt.push_back(kOld);
        }
        merged.push_back(ids[k]);
        newAt.push_back(k);
    }
    for (; from != sorted_.end(); ++from) {
        merged.push_back(*from);
        newAt.push_back(kOld);
    }

    // Which neighbours collate equal, then evenly spaced keys by group.
    std::vector<char> sameAsBefore(merged.size(), 0);
    std::size_t groups = merged.empty() ? 0 : 1;
    for (std::size_t i = 1; i < merged.size(); ++i) {
        const std::size_t a = newAt[i - 1], b = newAt[i];
        bool same = false;
        if (a == kOld && b == kOld) {
            same = keyOf(merged[i - 1]) == keyOf(merged[i]);
        } else if (a != kOld && b != kOld) {
            same = collated(a, b) == 0;
        } else {
            same = util::collate(text(merged[i - 1]), text(merged[i])) == 0;
        }
        sameAsBefore[i] = same;
        if (!same) ++groups;
    }
    const auto step = static_cast<std::uint32_t>(kAboveAll / (groups + 1));
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        if (!sameAsBefore[i]) ++group;
        setKey(merged[i], group * step);
    }
    sorted_.swap(merged);
}

void ValueDictionary::settle() {
    if (pending_.empty()) return;
    if (pending_.size() <= kPlacedOneByOne && !sorted_.empty()) {
        for (std::uint32_t id : pending_) placeOne(id);
    } else {
        placeMany(pending_);
    }
    pending_.clear();
}

namespace {

constexpr std::size_t kSegmentRecords = 256;     // segments are cut to about this many records
constexpr std::size_t kMaxSegmentRecords = 512;  // a run longer than this is cut
constexpr std::size_t kMinSegmentRecords = 64;   // a shorter one is made again with a neighbour
// How far from its old place (shifted by the changes before it) a segment's
// first record is looked for in the next list.
constexpr std::ptrdiff_t kResyncWindow = 256;

// Cuts the blocks, holding `records` records in all, into segments, and
// calls filled(buckets) with the buckets each fills.
template <class Filled>
void cutSegments(const std::vector<std::shared_ptr<const Block>>& blocks, std::size_t records,
                 std::vector<std::shared_ptr<const Segment>>& out, Filled&& filled) {
    std::vector<std::uint32_t> buckets;
    auto cut = [&](std::vector<std::shared_ptr<const Block>> run) {
        out.push_back(std::make_shared<const Segment>(std::move(run), buckets));
        filled(buckets);
    };
    const std::size_t pieces = records <= kMaxSegmentRecords ? 1 : (records + kSegmentRecords - 1) / kSegmentRecords;
    const std::size_t target = (records + pieces - 1) / std::max<std::size_t>(pieces, 1);
    std::vector<std::shared_ptr<const Block>> run;
    std::size_t inRun = 0;
    for (const auto& block : blocks) {
        run.push_back(block);
        inRun += block->records().size();
        if (inRun >= target) {
            cut(std::move(run));
            run.clear();
            inRun = 0;
        }
    }
    if (!run.empty()) cut(std::move(run));
}

// The blocks of these records: a candidate block that starts at a record is
// taken over when its records follow in the same order here; the records
// between taken-over blocks form new blocks, cut where a candidate would
// start. Counts the blocks made in `made`.
std::vector<std::shared_ptr<const Block>> makeBlocks(const std::vector<std::shared_ptr<const RecordText>>& records,
                                                     const std::vector<std::shared_ptr<const Block>>& candidates,
                                                     std::size_t& made) {
    std::unordered_map<const RecordText*, const std::shared_ptr<const Block>*> starts;
    starts.reserve(candidates.size());
    for (const auto& b : candidates) starts.emplace(b->records().front().get(), &b);
    auto takeOver = [&](std::size_t at) -> const std::shared_ptr<const Block>* {
        auto it = starts.find(records[at].get());
        if (it == starts.end()) return nullptr;
        const auto& run = (*it->second)->records();
        const std::size_t next = at + run.size();
        if (next > records.size()) return nullptr;
        // A short block followed by new records is made again with them,
        // so that records added one at a time still fill whole blocks.
        if (run.size() < kBlockRecords && next < records.size() && !starts.contains(records[next].get())) return nullptr;
        for (std::size_t k = 0; k < run.size(); ++k) {
            if (run[k] != records[at + k]) return nullptr;
        }
        return it->second;
    };
    std::vector<std::shared_ptr<const Block>> blocks;
    std::size_t at = 0;
    while (at < records.size()) {
        if (const auto* kept = takeOver(at)) {
            blocks.push_back(*kept);
            at += (*kept)->records().size();
            continue;
        }
        std::size_t end = at + 1;
        while (end < records.size() && end - at < kBlockRecords && !starts.contains(records[end].get())) ++end;
        blocks.push_back(std::make_shared<const Block>(std::vector<std::shared_ptr<const RecordText>>(
            records.begin() + static_cast<std::ptrdiff_t>(at), records.begin() + static_cast<std::ptrdiff_t>(end))));
        ++made;
        at = end;
    }
    return blocks;
}

}  // namespace

SearchIndex::SearchIndex(storage::CustomerList list, const SearchIndex* previous) : list_(std::move(list)) {
    const auto& entries = list_->entries();
    if (previous == nullptr) {
        buildAll();
        return;
    }
    buckets_ = previous->buckets_;
    const std::vector<Region> regions = changedRegions(*previous);

    // Each region's records: forms of records the previous region held are
    // taken over (with where they were, for their value ids), others made.
    struct Remade {
        std::vector<std::shared_ptr<const Segment>> segments;
        std::vector<std::uint32_t> source;  // by record: its place in the previous region, or kNone
    };
    std::vector<Remade> remade(regions.size());
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const Region& region = regions[i];
        const std::size_t oldFrom = previous->segmentStarts_[region.first];
        const std::size_t oldCount = previous->segmentStarts_[region.last] - oldFrom;
        std::vector<std::shared_ptr<const Block>> candidates;
        std::unordered_map<const storage::StoredCustomer*, std::uint32_t> oldAt;
        oldAt.reserve(oldCount);
        std::vector<const std::shared_ptr<const RecordText>*> oldRecords;
        oldRecords.reserve(oldCount);
        for (std::size_t s = region.first; s < region.last; ++s) {
            for (const auto& block : previous->segments_[s]->blocks()) {
                candidates.push_back(block);
                for (const auto& record : block->records()) oldRecords.push_back(&record);
            }
        }
        for (std::size_t k = 0; k < oldCount; ++k) oldAt.emplace(&(*oldRecords[k])->entry(), static_cast<std::uint32_t>(k));
        std::vector<std::shared_ptr<const RecordText>> records;
        std::vector<std::uint32_t>& source = remade[i].source;
        source.assign(region.count, kNone);
        std::vector<char> kept(oldCount, 0);
        records.reserve(region.count);
        for (std::size_t r = 0; r < region.count; ++r) {
            const auto& entry = entries[region.from + r];
            if (auto it = oldAt.find(entry.get()); it != oldAt.end()) {
                source[r] = it->second;
                kept[it->second] = 1;
                records.push_back(*oldRecords[it->second]);
            } else {
                records.push_back(std::make_shared<const RecordText>(entry));
                ++madeFresh_;
            }
        }
        dropped += static_cast<std::size_t>(std::count(kept.begin(), kept.end(), 0));
        // The segments the region leaves no longer count; the ones made for it do.
        std::vector<std::uint32_t> left, came;
        for (std::size_t s = region.first; s < region.last; ++s) {
            const std::vector<std::uint32_t> buckets = previous->segments_[s]->buckets();
            left.insert(left.end(), buckets.begin(), buckets.end());
        }
        cutSegments(makeBlocks(records, candidates, blocksMade_), region.count, remade[i].segments,
                    [&](const std::vector<std::uint32_t>& buckets) { came.insert(came.end(), buckets.begin(), buckets.end()); });
        buckets_.replace(std::move(left), std::move(came));
        segmentsMade_ += remade[i].segments.size();
    }

    // The previous segments with the regions' replaced.
    auto assemble = [&](auto&& keep, auto&& add) {
        std::size_t s = 0;
        for (std::size_t i = 0; i < regions.size(); ++i) {
            for (; s < regions[i].first; ++s) keep(s);
            add(i);
            s = regions[i].last;
        }
        for (; s < previous->segments_.size(); ++s) keep(s);
    };
    assemble([&](std::size_t s) { segments_.push_back(previous->segments_[s]); },
             [&](std::size_t i) { segments_.insert(segments_.end(), remade[i].segments.begin(), remade[i].segments.end()); });
    segmentStarts_.reserve(segments_.size() + 1);
    std::size_t at = 0;
    for (const auto& segment : segments_) {
        segmentStarts_.push_back(at);
        at += segment->size();
        blockCount_ += segment->blocks().size();
    }
    segmentStarts_.push_back(at);

    // Field columns the previous index had made are carried over now: the
    // ids of untouched segments are shared, those of made segments taken
    // from the previous region or looked up in the dictionary it hands on.
    for (std::size_t f = 0; f < fields_.size(); ++f) {
        const FieldColumn* old = previous->ready_[f].load(std::memory_order_acquire);
        if (old == nullptr) continue;
        std::shared_ptr<ValueDictionary> dictionary;
        {
            std::lock_guard lock(previous->dictionaryMutex_);
            dictionary = std::move(previous->dictionaries_[f]);
        }
        if (!dictionary) continue;
        dictionary->dropped(dropped);
        if (dictionary->worn()) continue;  // made afresh on first use
        auto column = std::make_unique<FieldColumn>();
        column->runs_.reserve(segments_.size());
        std::vector<std::uint32_t> oldIds;
        assemble([&](std::size_t s) { column->runs_.push_back(old->runs_[s]); },
                 [&](std::size_t i) {
                     const Region& region = regions[i];
                     oldIds.clear();
                     for (std::size_t s = region.first; s < region.last; ++s) {
                         oldIds.insert(oldIds.end(), old->ids(s).begin(), old->ids(s).end());
                     }
                     std::size_t r = 0;
                     for (const auto& segment : remade[i].segments) {
                         auto run = std::make_shared<std::vector<std::uint32_t>>();
                         run->reserve(segment->size());
                         for (std::size_t k = 0; k < segment->size(); ++k, ++r) {
                             const std::uint32_t from = remade[i].source[r];
                             run->push_back(from != kNone ? oldIds[from] : dictionary->intern(entries[region.from + r]));
                         }
                         column->runs_.push_back(std::move(run));
                     }
                 });
        dictionary->settle();
        column->keys_ = dictionary->publish();
        column->idCount_ = dictionary->size();
        fields_[f] = std::move(column);
        dictionaries_[f] = std::move(dictionary);
        ready_[f].store(fields_[f].get(), std::memory_order_release);
        ++fieldsCarried_;
    }
}

std::vector<SearchIndex::Region> SearchIndex::changedRegions(const SearchIndex& previous) const {
    const auto& before = previous.list_->entries();
    const auto& entries = list_->entries();
    const std::size_t n0 = before.size(), n1 = entries.size();
    const auto& starts = previous.segmentStarts_;
    const std::size_t segments = previous.segments_.size();
    if (segments == 0) return n1 == 0 ? std::vector<Region>{} : std::vector<Region>{Region{0, 0, 0, n1}};
    std::size_t suffix = 0;
    while (suffix < std::min(n0, n1) && before[n0 - 1 - suffix] == entries[n1 - 1 - suffix]) ++suffix;
    const auto tail = static_cast<std::ptrdiff_t>(n1) - static_cast<std::ptrdiff_t>(n0);
    auto sizeOf = [&](std::size_t s) { return starts[s + 1] - starts[s]; };
    // Whether previous segment s's records lie in the new list, in order, delta places on.
    auto sameAt = [&](std::size_t s, std::ptrdiff_t delta) {
        const auto begin = static_cast<std::ptrdiff_t>(starts[s]) + delta;
        if (begin < 0 || static_cast<std::size_t>(begin) + sizeOf(s) > n1) return false;
        return std::equal(before.begin() + static_cast<std::ptrdiff_t>(starts[s]),
                          before.begin() + static_cast<std::ptrdiff_t>(starts[s + 1]), entries.begin() + begin);
    };

    // Segments found where they were (shifted by what changed before them)
    // are kept; from one that is not, the region runs to the next segment
    // found whole near its old place, or in the common end of both lists.
    std::vector<Region> regions;
    std::ptrdiff_t delta = 0;
    std::size_t s = 0;
    while (s < segments) {
        if (sameAt(s, delta)) {
            ++s;
            continue;
        }
        Region region{s, segments, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts[s]) + delta), 0};
        std::size_t end = n1;  // where the region ends in the new list
        for (std::size_t t = s + 1; t < segments && region.last == segments; ++t) {
            const auto oldAt = static_cast<std::ptrdiff_t>(starts[t]);
            auto found = [&](std::ptrdiff_t d) {
                if (oldAt + d < static_cast<std::ptrdiff_t>(region.from) || !sameAt(t, d)) return false;
                region.last = t;
                end = static_cast<std::size_t>(oldAt + d);
                delta = d;
                return true;
            };
            if (starts[t] >= n0 - suffix && found(tail)) break;
            const std::ptrdiff_t low = std::max<std::ptrdiff_t>(oldAt + delta - kResyncWindow,
                                                                static_cast<std::ptrdiff_t>(region.from));
            const std::ptrdiff_t high = std::min<std::ptrdiff_t>(oldAt + delta + kResyncWindow,
                                                                 static_cast<std::ptrdiff_t>(n1) - 1);
            for (std::ptrdiff_t q = low; q <= high; ++q) {
                if (entries[static_cast<std::size_t>(q)] == before[starts[t]] && found(q - oldAt)) break;
            }
        }
        region.count = end - region.from;
        regions.push_back(region);
        s = region.last;
    }
    // Records added after the last segment: made again with it.
    const auto lastEnd = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(n0) + delta);
    if (lastEnd < n1 && (regions.empty() || regions.back().last < segments)) {
        const auto from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(starts[segments - 1]) + delta);
        regions.push_back(Region{segments - 1, segments, from, n1 - from});
    }

    // A region that would make too short a segment takes in its neighbours.
    for (std::size_t i = 0; i < regions.size(); ++i) {
        while (regions[i].count < kMinSegmentRecords) {
            Region& region = regions[i];
            if (i + 1 < regions.size() && regions[i + 1].first == region.last) {
                region.count = regions[i + 1].from + regions[i + 1].count - region.from;
                region.last = regions[i + 1].last;
                regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            } else if (region.last < segments) {
                region.count += sizeOf(region.last);
                ++region.last;
            } else if (i > 0 && regions[i - 1].last == region.first) {
                regions[i - 1].count = region.from + region.count - regions[i - 1].from;
                regions[i - 1].last = region.last;
                regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(i));
                --i;
            } else if (region.first > 0) {
                --region.first;
                region.from -= sizeOf(region.first);
                region.count += sizeOf(region.first);
            } else {
                break;
            }
        }
    }
    return regions;
}

SearchIndex::~SearchIndex() = default;

bool SearchIndex::mayHold(const std::vector<std::uint64_t>& pieces) const {
    return std::all_of(pieces.begin(), pieces.end(), [&](std::uint64_t h) { return buckets_.filled(pieceBucket(h)); });
}

void SearchIndex::buildAll() {
    const auto& entries = list_->entries();
    std::vector<std::shared_ptr<const Block>> blocks;
    blocks.reserve(entries.size() / kBlockRecords + 1);
    for (std::size_t at = 0; at < entries.size(); at += kBlockRecords) {
        std::vector<std::shared_ptr<const RecordText>> records;
        for (std::size_t p = at; p < entries.size() && p < at + kBlockRecords; ++p) {
            records.push_back(std::make_shared<const RecordText>(entries[p]));
        }
        blocks.push_back(std::make_shared<const Block>(std::move(records)));
    }
    madeFresh_ = entries.size();
    blocksMade_ = blockCount_ = blocks.size();
    cutSegments(blocks, entries.size(), segments_, [&](const std::vector<std::uint32_t>& buckets) { buckets_.add(buckets); });
    segmentsMade_ = segments_.size();
    std::size_t at = 0;
    for (const auto& segment : segments_) {
        segmentStarts_.push_back(at);
        at += segment->size();
    }
    segmentStarts_.push_back(at);
}

std::unique_ptr<FieldColumn> SearchIndex::buildColumn(FieldIndex field) const {
    const auto& entries = list_->entries();
    auto dictionary = std::make_shared<ValueDictionary>(field);
    auto column = std::make_unique<FieldColumn>();
    std::size_t p = 0;
    for (const auto& segment : segments_) {
        auto run = std::make_shared<std::vector<std::uint32_t>>();
        run->reserve(segment->size());
        for (std::size_t k = 0; k < segment->size(); ++k) run->push_back(dictionary->intern(entries[p++]));
        column->runs_.push_back(std::move(run));
    }
    dictionary->settle();
    dictionary->markMade();
    column->keys_ = dictionary->publish();
    column->idCount_ = dictionary->size();
    std::lock_guard lock(dictionaryMutex_);
    dictionaries_[field] = std::move(dictionary);
    return column;
}

const FieldColumn& SearchIndex::column(FieldIndex field) const {
    if (const FieldColumn* ready = ready_[field].load(std::memory_order_acquire)) return *ready;
    std::call_once(fieldOnce_[field], [&] {
        fields_[field] = buildColumn(field);
        ready_[field].store(fields_[field].get(), std::memory_order_release);
    });
    return *fields_[field];
}

std::size_t SearchIndex::memoryBytes() const {
    std::size_t bytes = sizeof(*this) + segments_.capacity() * sizeof(segments_[0]) +
                        segmentStarts_.capacity() * sizeof(std::size_t) + buckets_.memoryBytes() - sizeof(buckets_);
    for (const auto& segment : segments_) bytes += segment->memoryBytes() + 16;
    for (const auto& slot : ready_) {
        if (const FieldColumn* column = slot.load(std::memory_order_acquire)) bytes += column->memoryBytes();
    }
    std::lock_guard lock(dictionaryMutex_);
    for (const auto& dictionary : dictionaries_) {
        if (dictionary) bytes += dictionary->memoryBytes();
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
