#include "handlers/import_preview.h"

#include <algorithm>

#include "http/query.h"
#include "http/replies.h"
#include "json/writer.h"
#include "models/customer_fields.h"

namespace handlers {

bool isImportPreview(const http::Request& r) {
    auto value = http::firstQueryValue(r.rawQuery, "preview");
    return value && (*value == "1" || *value == "true");
}

void writeImportPreview(http::ResponseWriter& w, storage::CustomerStorage& store,
                        std::span<const std::string> header, std::span<const models::Customer> rows) {
    auto counted = store.PreviewImport(rows);
    if (!counted) {
        http::writeError(w, "Error checking for duplicate customer", 500);
        return;
    }
    // Keys in byte order, as the import's own reply has them.
    std::string out;
    json::ObjectWriter reply(out);
    reply.field("duplicateCount", counted->duplicates);
    json::ArrayWriter names(reply.key("header"));
    for (const std::string& name : header) json::appendString(names.next(), name);
    names.close();
    reply.field("importedCount", counted->imported).field("message", "Preview only: nothing was stored");
    json::ArrayWriter shown(reply.key("rows"));
    for (const models::Customer& c : rows.first(std::min(rows.size(), kPreviewRows))) {
        json::ObjectWriter row(shown.next());
        for (const models::TextField& f : models::kTextFields) row.field(f.key, c.*f.member);
        row.close();
    }
    shown.close();
    reply.close();
    http::writeJSON(w, 200, std::move(out));
}

}  // namespace handlers
