#pragma once
// The duplicate rule of an import: a row is new when its nine texts, as
// they will read back from the store (invalid UTF-8 as U+FFFD), match
// neither a stored record nor an earlier row of the same import. A pure
// function, safe on any thread.
#include <cstddef>
#include <span>
#include <vector>

#include "models/customer.h"
#include "storage/customer_records.h"

namespace storage {

// Positions, in order, of the new rows. Null entries of `stored` are
// skipped (records deleted earlier in the same save). A row with an entry
// in `made` (from an earlier application of the same import) is compared
// by that entry's record, which holds its texts as they read back; `made`
// may be shorter than `rows`, or empty.
std::vector<std::size_t> newRows(const std::vector<StoredCustomerPtr>& stored, std::span<const models::Customer> rows,
                                 std::span<const StoredCustomerPtr> made);

}  // namespace storage
