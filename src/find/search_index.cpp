#include "find/search_index.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "find/text.h"

namespace find {

namespace {

// Records per block: small enough that a term found in one record in fifty
// still lets most blocks be skipped.
constexpr std::size_t kBlockRecords = 8;

std::uint64_t pieceHash(const char* p) {
    std::uint64_t x = static_cast<unsigned char>(p[0]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[1])) << 8 |
                      static_cast<std::uint64_t>(static_cast<unsigned char>(p[2])) << 16;
    x *= 0x9E3779B97F4A7C15ULL;
    return x ^ (x >> 29);
}

}  // namespace

std::vector<std::uint64_t> termPieces(std::string_view foldedTerm) {
    std::vector<std::uint64_t> pieces;
    for (std::size_t i = 0; i + 3 <= foldedTerm.size(); ++i) pieces.push_back(pieceHash(foldedTerm.data() + i));
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

Block::Block(std::vector<std::shared_ptr<const RecordText>> records) : records_(std::move(records)) {
    std::size_t bytes = 0;
    for (const auto& r : records_) bytes += r->folded().size();
    // About two to four bits for each byte of text; two probes per piece.
    std::size_t bits = 64;
    while (bits < bytes * 2) bits *= 2;
    bits_.assign(bits / 64, 0);
    mask_ = bits - 1;
    for (const auto& r : records_) {
        std::string_view text = r->folded();
        for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
            std::uint64_t h = pieceHash(text.data() + i);
            std::uint64_t a = h & mask_, b = (h >> 32) & mask_;
            bits_[a / 64] |= 1ULL << (a % 64);
            bits_[b / 64] |= 1ULL << (b % 64);
        }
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

RecordText::RecordText(storage::StoredCustomerPtr entry) : entry_(std::move(entry)) {
    std::size_t bytes = 0;
    for (const models::TextField& f : models::kTextFields) bytes += (entry_->customer().*f.member).size() + 1;
    folded_.reserve(bytes);
    for (const models::TextField& f : models::kTextFields) {
        folded_ += foldCase(entry_->customer().*f.member);
        folded_ += '\n';
    }
    folded_.shrink_to_fit();
}

RecordText::~RecordText() {
    for (auto& key : keys_) delete key.load(std::memory_order_relaxed);
}

SearchTerm::SearchTerm(std::string folded)
    : text_(std::move(folded)), pieces_(termPieces(text_)), searcher_(text_.begin(), text_.end()) {}

bool SearchTerm::occursIn(std::string_view haystack) const {
    if (text_.size() < 3) return memmem(haystack.data(), haystack.size(), text_.data(), text_.size()) != nullptr;
    const char* begin = haystack.data();
    auto found = searcher_(begin, begin + haystack.size());
    return found.first != begin + haystack.size();
}

bool RecordText::contains(const SearchTerm& term) const { return term.occursIn(folded_); }

bool RecordText::contains(std::string_view foldedTerm) const {
    return memmem(folded_.data(), folded_.size(), foldedTerm.data(), foldedTerm.size()) != nullptr;
}

const std::string& RecordText::collationKey(FieldIndex field) const {
    std::atomic<const std::string*>& slot = keys_[field];
    if (const std::string* key = slot.load(std::memory_order_acquire)) return *key;
    auto made = std::make_unique<const std::string>(find::collationKey(entry_->customer().*models::kTextFields[field].member));
    const std::string* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;  // another thread was first; both keys are equal
}

std::size_t RecordText::memoryBytes() const {
    std::size_t bytes = sizeof(*this) + folded_.capacity();
    for (const auto& key : keys_) {
        if (const std::string* k = key.load(std::memory_order_acquire)) bytes += sizeof(*k) + k->capacity();
    }
    return bytes;
}

SearchIndex::SearchIndex(storage::CustomerList list, const SearchIndex* previous) : list_(std::move(list)) {
    const auto& entries = list_->entries();
    records_.reserve(entries.size());
    // Snapshots share most records, usually at nearby positions: try the
    // same position first and fall back to a lookup by record.
    std::unordered_map<const storage::StoredCustomer*, const std::shared_ptr<const RecordText>*> known;
    bool mapped = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const storage::StoredCustomer* entry = entries[i].get();
        const std::shared_ptr<const RecordText>* reuse = nullptr;
        if (previous != nullptr) {
            if (i < previous->records_.size() && &previous->records_[i]->entry() == entry) {
                reuse = &previous->records_[i];
            } else {
                if (!mapped) {
                    known.reserve(previous->records_.size());
                    for (const auto& r : previous->records_) known.emplace(&r->entry(), &r);
                    mapped = true;
                }
                if (auto it = known.find(entry); it != known.end()) reuse = it->second;
            }
        }
        if (reuse != nullptr) {
            records_.push_back(*reuse);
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
}

const FieldValues& SearchIndex::fieldValues(FieldIndex field) const {
    std::call_once(fieldOnce_[field], [&] {
        auto made = std::make_unique<FieldValues>();
        const auto& entries = list_->entries();
        const auto member = models::kTextFields[field].member;
        std::unordered_map<std::string_view, std::uint32_t> ids;
        std::vector<std::size_t> firstAt;  // a position holding each distinct value
        made->valueId.resize(entries.size());
        for (std::size_t p = 0; p < entries.size(); ++p) {
            auto [it, fresh] = ids.emplace(entries[p]->customer().*member, static_cast<std::uint32_t>(firstAt.size()));
            if (fresh) firstAt.push_back(p);
            made->valueId[p] = it->second;
        }
        // Distinct values in collation order, byte order among equals.
        std::vector<std::uint32_t> order(firstAt.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        auto keyOf = [&](std::uint32_t id) -> const std::string& { return records_[firstAt[id]]->collationKey(field); };
        auto textOf = [&](std::uint32_t id) -> const std::string& { return entries[firstAt[id]]->customer().*member; };
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (int c = keyOf(a).compare(keyOf(b)); c != 0) return c < 0;
            return textOf(a) < textOf(b);
        });
        std::vector<std::uint32_t> newId(order.size()), rankOf(order.size());
        made->values.resize(order.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) {
            newId[order[i]] = i;
            made->values[i] = textOf(order[i]);
            rankOf[i] = i > 0 && keyOf(order[i]) == keyOf(order[i - 1]) ? rankOf[i - 1] : i;
        }
        made->rank.resize(entries.size());
        for (std::size_t p = 0; p < entries.size(); ++p) {
            made->valueId[p] = newId[made->valueId[p]];
            made->rank[p] = rankOf[made->valueId[p]];
        }
        fields_[field] = std::move(made);
    });
    return *fields_[field];
}

std::size_t SearchIndex::memoryBytes() const {
    std::size_t bytes = sizeof(*this) + records_.capacity() * sizeof(records_[0]);
    for (const auto& r : records_) bytes += r->memoryBytes() + 16;  // 16: the shared count's block
    bytes += blocks_.capacity() * sizeof(blocks_[0]) + blockStarts_.capacity() * sizeof(std::size_t);
    for (const auto& b : blocks_) bytes += b->memoryBytes() + 16;
    return bytes;
}

}  // namespace find
