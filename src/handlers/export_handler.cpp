#include "handlers/export_handler.h"

#include <ctime>
#include <string>
#include <utility>

#include "handlers/export_formats.h"
#include "handlers/export_selection.h"
#include "http/replies.h"

namespace handlers {

namespace {

constexpr std::string_view kCsvType = "text/csv; charset=utf-8";
constexpr std::string_view kWorkbookType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// "attachment; filename=\"customers-YYYY-MM-DD.<ext>\"", today's date in UTC.
std::string attachment(std::string_view extension) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    std::string value = "attachment; filename=\"customers-";
    value.append(date).append(".").append(extension).append("\"");
    return value;
}

using Writer = util::Result<ExportFile> (*)(const ExportWalk&);

void exportWith(storage::CustomerStorage& store, find::Finder& finder, http::ResponseWriter& w, http::Request& r,
                Writer write, std::string_view type, std::string_view extension) {
    auto request = find::parseFindRequest(r.rawQuery);
    if (!request) {
        http::writeError(w, find::message(request.error()), 400);
        return;
    }
    // One snapshot for the whole file: changes made meanwhile are wholly in
    // a later export, never partly in this one.
    auto snapshot = store.GetAllCustomers({r.arrival});
    if (!snapshot) {
        http::writeError(w, snapshot.error().message, 500);
        return;
    }
    const storage::CustomerList records = std::move(*snapshot);
    auto file = write([&](const ExportVisitor& visit) { return forEachExportedRecord(*request, records, finder, visit); });
    if (!file) {
        http::writeError(w, file.error().message, 500);
        return;
    }
    auto& h = w.header();
    h.set("Content-Type", std::string(type));
    h.set("Content-Disposition", attachment(extension));
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(200);
    auto handle = std::make_shared<const util::Fd>(std::move(file->fd));
    w.writeFile(http::FileRange{std::move(handle), 0, file->size});
}

}  // namespace

ExportHandler::ExportHandler(std::shared_ptr<storage::CustomerStorage> storage, std::shared_ptr<find::Finder> finder)
    : storage_(std::move(storage)), finder_(std::move(finder)) {}

void ExportHandler::ExportCsv(http::ResponseWriter& w, http::Request& r) {
    exportWith(*storage_, *finder_, w, r, writeCsvExport, kCsvType, "csv");
}

void ExportHandler::ExportWorkbook(http::ResponseWriter& w, http::Request& r) {
    exportWith(*storage_, *finder_, w, r, writeWorkbookExport, kWorkbookType, "xlsx");
}

}  // namespace handlers
