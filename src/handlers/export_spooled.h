#pragma once
// Exports of a store that walks the selected records itself (a database):
// the file is built whole in an unnamed temporary file while the walk
// hands over one batch at a time, then sent from there. Memory per export
// is one batch and one buffer, whatever the number of records, and the
// store's connection is given back before the first byte goes out, so a
// client that stops reading holds only its own connection and the file.
// Thread-safe: exports share nothing.
#include <optional>

#include "find/request.h"
#include "handlers/export_formats.h"
#include "storage/customer_storage.h"
#include "util/error.h"

namespace handlers {

// The CSV export as a file, byte for byte what CsvExportBody sends for
// the same records: the byte-order mark, the header row, then one row per
// record the walk visits. Fails when a creation time has no text form or
// the file cannot be written.
util::Result<ExportFile> writeCsvExportFile(const ExportWalk& walk);

// Builds the export file for the request with `write` over the store's own
// walk; nothing when the store leaves the selection to the caller.
using ExportFileWriter = util::Result<ExportFile> (*)(const ExportWalk&);
std::optional<util::Result<ExportFile>> exportFromStoreWalk(storage::CustomerStorage& store,
                                                            const find::FindRequest& request,
                                                            const storage::ReadContext& context,
                                                            ExportFileWriter write);

}  // namespace handlers
