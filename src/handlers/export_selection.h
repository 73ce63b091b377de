#pragma once
// Which records an export writes, and in what order. Today that is every
// record of the snapshot in file order; the list's search, filters and sort
// belong here once the list has them, and the export follows.
#include <functional>

#include "http/request.h"
#include "models/customer.h"
#include "storage/customer_records.h"
#include "util/error.h"

namespace handlers {

// Called once per exported record; a failure stops the walk and is returned.
using ExportVisitor = std::function<util::Status(const models::Customer&)>;

// Walks the records the request selects from the snapshot, in export order,
// without copying them. The snapshot must outlive the call.
util::Status forEachExportedRecord(const http::Request& r, const storage::CustomerRecords& all,
                                   const ExportVisitor& visit);

}  // namespace handlers
