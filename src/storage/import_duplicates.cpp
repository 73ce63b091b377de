#include "storage/import_duplicates.h"

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "models/customer_json.h"
#include "models/record_rules.h"

namespace storage {

using models::Customer;

namespace {

// The duplicate keys of an import: each record's nine texts as its
// element writes them, a view into the element where it has one.
class TextsKeys {
public:
    void reserve(std::size_t n) { keys_.reserve(n); }
    bool contains(std::string_view key) const { return keys_.contains(key); }
    // Adds the entry's key; false when it was there already.
    bool insert(const StoredCustomer& entry) {
        std::string_view key = models::indentedTexts(entry.element());
        // An element written from text that was not valid UTF-8 holds
        // \ufffd where the text it reads back as holds U+FFFD itself.
        if (key.empty() || key.find("\\ufffd") != std::string_view::npos) {
            std::string& own = owned_.emplace_back();
            models::appendCustomerTextsIndented(own, entry.customer());
            key = own;
        }
        return keys_.insert(key).second;
    }
    void insert(std::string key) { keys_.insert(owned_.emplace_back(std::move(key))); }

private:
    std::unordered_set<std::string_view> keys_;
    std::deque<std::string> owned_;  // keys of records without a usable element; never moved
};

}  // namespace

std::vector<std::size_t> newRows(const std::vector<StoredCustomerPtr>& stored, const models::ImportRows& rows,
                                 const MakeRowEntry* make) {
    TextsKeys seen;
    seen.reserve(stored.size() + rows.size());
    for (const StoredCustomerPtr& entry : stored) {
        if (entry) seen.insert(*entry);
    }
    std::vector<std::size_t> fresh;
    std::string key;  // reused
    Customer row;     // reused
    for (std::size_t i = 0; i < rows.size(); ++i) {
        key.clear();
        rows.read(i, row);
        // Stored texts never hold invalid UTF-8, so a row is compared in the
        // form it will read back in; rows that are valid already, nearly all
        // of them, are compared as they are.
        if (models::hasInvalidText(row)) {
            models::appendCustomerTextsIndented(key, models::textsAsStored(row));
        } else {
            models::appendCustomerTextsIndented(key, row);
        }
        if (seen.contains(key)) continue;
        if (StoredCustomerPtr entry = make ? (*make)(i) : nullptr) {
            seen.insert(*entry);
        } else {
            seen.insert(std::move(key));
            key = std::string();
        }
        fresh.push_back(i);
    }
    return fresh;
}

}  // namespace storage
