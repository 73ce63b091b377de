#include "storage/import_duplicates.h"

#include <unordered_set>

#include "models/customer_fields.h"
#include "models/record_rules.h"

namespace storage {

using models::Customer;

namespace {

// The duplicate key of an import: the nine texts.
struct TextsHash {
    std::size_t operator()(const Customer* c) const { return models::hashTexts(*c); }
};
struct TextsEqual {
    bool operator()(const Customer* a, const Customer* b) const { return models::sameTexts(*a, *b); }
};

}  // namespace

std::vector<std::size_t> newRows(const std::vector<StoredCustomerPtr>& stored, std::span<const Customer> rows,
                                 std::span<const StoredCustomerPtr> made) {
    // The set holds pointers; the records stay where they are.
    std::unordered_set<const Customer*, TextsHash, TextsEqual> seen;
    seen.reserve(stored.size() + rows.size());
    for (const StoredCustomerPtr& entry : stored) {
        if (entry) seen.insert(&entry->customer);
    }

    // Stored texts never hold invalid UTF-8, so a row is compared in the
    // form it will read back in; rows that are valid already, nearly all of
    // them, are compared as they are.
    std::vector<bool> invalid(rows.size());
    std::size_t needRepair = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        invalid[i] = !(i < made.size() && made[i]) && models::hasInvalidText(rows[i]);
        needRepair += invalid[i] ? 1 : 0;
    }
    std::vector<Customer> repaired;
    repaired.reserve(needRepair);  // no reallocation: pointers into it stay valid
    std::vector<std::size_t> fresh;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Customer* key = &rows[i];
        if (i < made.size() && made[i]) {
            key = &made[i]->customer;
        } else if (invalid[i]) {
            repaired.push_back(models::textsAsStored(rows[i]));
            key = &repaired.back();
        }
        if (seen.insert(key).second) fresh.push_back(i);
    }
    return fresh;
}

}  // namespace storage
