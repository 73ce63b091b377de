#pragma once
// Which records an export writes, and in what order: those the list's
// search and filters select, in the list's order (file order unless sorted).
#include <functional>

#include "find/finder.h"
#include "find/request.h"
#include "models/customer.h"
#include "storage/customer_records.h"
#include "util/error.h"

namespace handlers {

// Called once per exported record; a failure stops the walk and is returned.
using ExportVisitor = std::function<util::Status(const models::Customer&)>;

// Walks the records the request selects from the snapshot, in export order,
// without copying them. The snapshot must outlive the call.
util::Status forEachExportedRecord(const find::FindRequest& request, const storage::CustomerList& all,
                                   find::Finder& finder, const ExportVisitor& visit);

}  // namespace handlers
