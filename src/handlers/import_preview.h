#pragma once
// The import's dry run: what an upload would store, shown before anything
// is stored. Thread-safe; keeps no state.
#include <span>
#include <string>

#include "http/request.h"
#include "http/response_writer.h"
#include "models/import_rows.h"
#include "storage/customer_storage.h"

namespace handlers {

// Whether the import request asks only for a preview ("preview=1" or
// "preview=true" in its query).
bool isImportPreview(const http::Request& r);

// Replies 200 with the counts the import would give now, the header row's
// first nine cells and the first rows as they would be stored
// (imports::previewBody).
// Stores nothing; 500 "Error checking for duplicate customer" when the
// store cannot be read.
void writeImportPreview(http::ResponseWriter& w, storage::CustomerStorage& store,
                        std::span<const std::string> header, const models::ImportRows& rows);

}  // namespace handlers
