#include "handlers/export_selection.h"

#include "models/customer_fields.h"

namespace handlers {

ExportRows selectExportRows(const find::FindRequest& request, storage::CustomerList all, find::Finder& finder) {
    if (request.plain()) return ExportRows(std::move(all), std::nullopt);
    find::Selection selection = finder.select(all, request);
    return ExportRows(std::move(all), std::move(selection.positions));
}

// Three steps, each a few rows behind the last: the entry, then the record
// it holds (or the start of its element), then the longer texts the record
// points to.
void ExportRows::prefetchAhead(std::size_t i) const {
    constexpr std::size_t kEntryAhead = 16, kRecordAhead = 8, kTextAhead = 4;
    const std::size_t n = size();
    if (i + kEntryAhead < n) __builtin_prefetch(&entry(i + kEntryAhead));
    if (i + kRecordAhead < n) {
        const storage::StoredCustomer& ahead = entry(i + kRecordAhead);
        if (const models::Customer* c = ahead.held()) {
            const char* record = reinterpret_cast<const char*>(c);
            for (std::size_t at = 0; at < sizeof(models::Customer); at += 64) __builtin_prefetch(record + at);
        } else {
            const std::string_view element = ahead.element();
            for (std::size_t at = 0; at < element.size(); at += 64) __builtin_prefetch(element.data() + at);
        }
    }
    if (i + kTextAhead < n) {
        if (const models::Customer* c = entry(i + kTextAhead).held()) {
            for (const models::TextField& f : models::kTextFields) {
                const std::string& text = c->*f.member;
                // Short texts live inside the record, already loaded.
                if (text.size() >= sizeof(std::string) / 2) __builtin_prefetch(text.data());
            }
        }
    }
}

}  // namespace handlers
