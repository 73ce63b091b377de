/*
 * Recognises dry-run import requests by their query and answers them with the store's counts,
 * which are fetched before anything is written so that a failure can still become a 500.
 */
#include "handlers/import_preview.h"

#include "http/query.h"
#include "http/replies.h"
#include "import/preview.h"

namespace handlers {

bool isImportPreview(const http::Request& r) {
    auto value = http::firstQueryValue(r.rawQuery, "preview");
    // The match is exact and case-sensitive: "TRUE" is no preview.
    return value && (*value == "1" || *value == "true");
}

void writeImportPreview(http::ResponseWriter& w, storage::CustomerStorage& store,
                        std::span<const std::string> header, const models::ImportRows& rows) {
    auto counted = store.PreviewImport(rows);
    if (!counted) {
        http::writeError(w, "Error checking for duplicate customer", 500);
        return;
    }
    http::writeJSON(w, 200, imports::previewBody(*counted, header, rows));
}

}  // namespace handlers
