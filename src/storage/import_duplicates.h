#pragma once
// The duplicate rule of an import: a row is new when its nine texts, as
// they will read back from the store (invalid UTF-8 as U+FFFD), match
// neither a stored record nor an earlier row of the same import. A pure
// function, safe on any thread (as far as `make` is).
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "models/customer.h"
#include "models/import_rows.h"
#include "storage/customer_records.h"

namespace storage {

// Makes the entry of the new row at a position (or hands back the one an
// earlier application of the same import made); null when it makes none.
using MakeRowEntry = std::function<StoredCustomerPtr(std::size_t)>;

// Positions, in order, of the new rows. Null entries of `stored` are
// skipped (records deleted earlier in the same save). The keys compared
// are the nine texts as an element writes them. `make`, when given, is
// called for each new row as it is found, and the entry's element then
// holds the row's key; when it is null or makes none, the key is copied.
std::vector<std::size_t> newRows(const std::vector<StoredCustomerPtr>& stored, const models::ImportRows& rows,
                                 const MakeRowEntry* make);

}  // namespace storage
