#include "handlers/export_handler.h"

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "handlers/export_formats.h"
#include "handlers/export_selection.h"
#include "handlers/export_spooled.h"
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

// The export's request (the list's search, filters and sort; facets have
// no place in a file), or the error reply already written.
std::optional<find::FindRequest> exportRequest(http::ResponseWriter& w, const http::Request& r) {
    auto request = find::parseFindRequest(r.rawQuery);
    if (!request) {
        http::writeError(w, find::message(request.error()), 400);
        return std::nullopt;
    }
    request->facets.clear();
    request->wantsFacets = false;
    return std::move(*request);
}

// The records the request selects from one snapshot, or the error reply
// already written.
std::optional<ExportRows> selectRows(storage::CustomerStorage& store, find::Finder& finder, http::ResponseWriter& w,
                                     const find::FindRequest& request, const http::Request& r) {
    // One snapshot for the whole file: changes made meanwhile are wholly in
    // a later export, never partly in this one.
    auto snapshot = store.GetAllCustomers({r.arrival});
    if (!snapshot) {
        http::writeError(w, snapshot.error().message, 500);
        return std::nullopt;
    }
    return selectExportRows(request, std::move(*snapshot), finder);
}

void startAttachment(http::ResponseWriter& w, std::string_view type, std::string_view extension) {
    auto& h = w.header();
    h.set("Content-Type", std::string(type));
    h.set("Content-Disposition", attachment(extension));
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(200);
}

// An export built whole in a file (see export_spooled.h), sent from it.
void sendSpooled(http::ResponseWriter& w, util::Result<ExportFile> file, std::string_view type,
                 std::string_view extension) {
    if (!file) {
        http::writeError(w, file.error().message, 500);
        return;
    }
    startAttachment(w, type, extension);
    auto handle = std::make_shared<const util::Fd>(std::move(file->fd));
    w.writeFile(http::FileRange{std::move(handle), 0, file->size});
}

}  // namespace

ExportHandler::ExportHandler(std::shared_ptr<storage::CustomerStorage> storage, std::shared_ptr<find::Finder> finder)
    : storage_(std::move(storage)), finder_(std::move(finder)) {}

// The CSV is made while it is sent, from the snapshot the reply holds. An
// HTTP/1.1 client gets it in chunks as it is made; HTTP/1.0 clients and HEAD
// get its length, which takes a pass over the records first.
void ExportHandler::ExportCsv(http::ResponseWriter& w, http::Request& r) {
    const auto request = exportRequest(w, r);
    if (!request) return;
    if (auto file = exportFromStoreWalk(*storage_, *request, {r.arrival}, writeCsvExportFile)) {
        return sendSpooled(w, std::move(*file), kCsvType, "csv");
    }
    auto rows = selectRows(*storage_, *finder_, w, *request, r);
    if (!rows) return;
    const bool measure = r.method == "HEAD" || !r.atLeastHTTP11();
    auto body = CsvExportBody::make(std::move(*rows), measure);
    if (!body) {
        http::writeError(w, body.error().message, 500);
        return;
    }
    startAttachment(w, kCsvType, "csv");
    const std::optional<std::uint64_t> size = (*body)->size();
    w.writeStream(http::StreamedBody{std::move(*body), size});
}

// The workbook is built whole in an unnamed temporary file, then sent from it.
void ExportHandler::ExportWorkbook(http::ResponseWriter& w, http::Request& r) {
    const auto request = exportRequest(w, r);
    if (!request) return;
    if (auto file = exportFromStoreWalk(*storage_, *request, {r.arrival}, writeWorkbookExport)) {
        return sendSpooled(w, std::move(*file), kWorkbookType, "xlsx");
    }
    auto rows = selectRows(*storage_, *finder_, w, *request, r);
    if (!rows) return;
    auto file = writeWorkbookExport([&](const ExportVisitor& visit) -> util::Status {
        models::Customer scratch;
        for (std::size_t i = 0; i < rows->size(); ++i) {
            if (auto st = visit(rows->record(i, scratch)); !st) return st;
        }
        return {};
    });
    if (!file) {
        http::writeError(w, file.error().message, 500);
        return;
    }
    startAttachment(w, kWorkbookType, "xlsx");
    auto handle = std::make_shared<const util::Fd>(std::move(file->fd));
    w.writeFile(http::FileRange{std::move(handle), 0, file->size});
}

}  // namespace handlers
