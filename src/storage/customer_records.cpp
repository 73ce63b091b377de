#include "storage/customer_records.h"

#include "models/customer_json.h"

namespace storage {

const std::string* StoredCustomer::compact() const {
    if (const std::string* made = compact_.load(std::memory_order_acquire)) return made;
    auto text = std::make_unique<std::string>();
    if (!models::appendCustomerCompact(*text, customer)) return nullptr;
    // Two replies may make it at once; the first one kept is the one used.
    const std::string* expected = nullptr;
    if (compact_.compare_exchange_strong(expected, text.get(), std::memory_order_acq_rel)) return text.release();
    return expected;
}

}  // namespace storage
