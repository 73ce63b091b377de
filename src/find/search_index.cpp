#include "find/search_index.h"

#include <cstring>
#include <unordered_map>

#include "find/text.h"

namespace find {

RecordText::RecordText(storage::StoredCustomerPtr entry) : entry_(std::move(entry)) {
    std::size_t bytes = 0;
    for (const models::TextField& f : models::kTextFields) bytes += (entry_->customer.*f.member).size() + 1;
    folded_.reserve(bytes);
    for (const models::TextField& f : models::kTextFields) {
        folded_ += foldCase(entry_->customer.*f.member);
        folded_ += '\n';
    }
    folded_.shrink_to_fit();
}

RecordText::~RecordText() {
    for (auto& key : keys_) delete key.load(std::memory_order_relaxed);
}

bool RecordText::contains(std::string_view foldedTerm) const {
    return memmem(folded_.data(), folded_.size(), foldedTerm.data(), foldedTerm.size()) != nullptr;
}

const std::string& RecordText::collationKey(FieldIndex field) const {
    std::atomic<const std::string*>& slot = keys_[field];
    if (const std::string* key = slot.load(std::memory_order_acquire)) return *key;
    auto made = std::make_unique<const std::string>(find::collationKey(entry_->customer.*models::kTextFields[field].member));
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
}

std::size_t SearchIndex::memoryBytes() const {
    std::size_t bytes = sizeof(*this) + records_.capacity() * sizeof(records_[0]);
    for (const auto& r : records_) bytes += r->memoryBytes() + 16;  // 16: the shared count's block
    return bytes;
}

}  // namespace find
