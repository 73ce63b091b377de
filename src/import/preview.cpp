/*
 * Writes the dry run's reply straight into one string through nested JSON writers, each closed
 * before its parent writes on, so the calls must follow the order of the output.
 */
#include "import/preview.h"

#include <algorithm>

#include "json/writer.h"
#include "models/customer_fields.h"

namespace imports {

std::string previewBody(const storage::ImportResult& counts, std::span<const std::string> header,
                        const models::ImportRows& rows) {
    // Keys in byte order, as the import's own reply has them.
    std::string out;
    json::ObjectWriter reply(out);
    reply.field("duplicateCount", counts.duplicates);
    json::ArrayWriter names(reply.key("header"));
    for (const std::string& name : header) json::appendString(names.next(), name);
    names.close();
    reply.field("importedCount", counts.imported).field("message", "Preview only: nothing was stored");
    json::ArrayWriter shown(reply.key("rows"));
    models::Customer c;  // reused
    // An upload of 3 rows shows 3 and one of 500 shows 20; importedCount comes from counts, so it
    // doesn't depend on how many are shown.
    for (std::size_t i = 0; i < std::min(rows.size(), kPreviewRows); ++i) {
        rows.read(i, c);
        json::ObjectWriter row(shown.next());
        for (const models::TextField& f : models::kTextFields) row.field(f.key, c.*f.member);
        row.close();
    }
    shown.close();
    reply.close();
    return out;
}

}  // namespace imports
