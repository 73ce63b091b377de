#include "handlers/customer_handler.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "handlers/import_preview.h"
#include "import/upload.h"
#include "find/finder.h"
#include "find/request.h"
#include "handlers/paging.h"
#include "http/multipart.h"
#include "http/query.h"
#include "http/replies.h"
#include "json/writer.h"
#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "models/record_rules.h"
#include "util/time.h"

namespace handlers {

namespace {

constexpr std::int64_t kDefaultPage = 1;
constexpr std::int64_t kDefaultPageSize = 10;
// File contents an upload may keep in memory before it spills to disk.
constexpr std::size_t kUploadMemoryBudget = 10 * 1024 * 1024;

void writeStoreFailure(http::ResponseWriter& w, const util::Error& error) {
    http::writeError(w, error.message, 500);
}

// Replies with the record in its compact JSON form.
void writeCustomer(http::ResponseWriter& w, int status, const models::Customer& c) {
    std::string out;
    if (auto written = models::appendCustomerCompact(out, c); !written) {
        writeStoreFailure(w, written.error());
        return;
    }
    http::writeJSON(w, status, std::move(out));
}

// {"<field>":[{"value":"...","count":N},...],...} in the order asked.
void appendFacets(std::string& out, const std::vector<find::FacetResult>& facets) {
    json::ObjectWriter fields(out);
    for (const find::FacetResult& facet : facets) {
        json::ArrayWriter values(fields.key(models::kTextFields[facet.field].key));
        for (const find::FacetCount& c : facet.counts) {
            json::ObjectWriter item(values.next());
            item.field("value", c.value).field("count", c.count);
            item.close();
        }
        values.close();
    }
    fields.close();
}

// The numbers that accompany the records of a list reply.
struct CustomerPage {
    std::int64_t page = 0;
    std::int64_t pageSize = 0;
    std::int64_t total = 0;
    std::int64_t totalPages = 0;
};

// Writes the list reply for records (entries of snapshot), in their order,
// with the "facets" key after the others when facets is given.
// The reply refers to the records' own compact texts and holds snapshot
// while it is sent, so a client that reads slowly holds a reference to the
// records, not a copy of them.
void writeCustomerPage(http::ResponseWriter& w, const storage::CustomerList& snapshot,
                       std::span<const storage::StoredCustomerPtr> records, const CustomerPage& numbers,
                       const std::vector<find::FacetResult>* facets) {
    http::SharedTexts texts{snapshot, {}, ","};
    texts.texts.reserve(records.size());
    for (const storage::StoredCustomerPtr& entry : records) {
        const std::string* text = entry->compact();
        if (!text) {
            // No text form: the writer's own words say why.
            std::string ignored;
            auto written = models::appendCustomerCompact(ignored, entry->customer());
            writeStoreFailure(w, written ? util::Error{"record has no text form"} : written.error());
            return;
        }
        texts.texts.emplace_back(*text);
    }
    // Keys in byte order: customers, page, pageSize, total, totalPages. The
    // records go between the array's brackets.
    std::string head;
    json::ObjectWriter reply(head);
    json::ArrayWriter list(reply.key("customers"));
    const std::size_t recordsAt = head.size();
    list.close();
    reply.field("page", numbers.page)
        .field("pageSize", numbers.pageSize)
        .field("total", numbers.total)
        .field("totalPages", numbers.totalPages);
    if (facets) appendFacets(reply.key("facets"), *facets);
    reply.close();
    head.push_back('\n');
    std::string tail = head.substr(recordsAt);
    head.resize(recordsAt);

    http::startJSON(w, 200);
    w.write(std::move(head));
    w.writeShared(std::move(texts));
    w.write(std::move(tail));
}

}  // namespace

CustomerHandler::CustomerHandler(std::shared_ptr<storage::CustomerStorage> storage,
                                 std::shared_ptr<find::Finder> finder, util::Env& env)
    : storage(std::move(storage)), finder_(std::move(finder)), env_(env) {}

std::shared_ptr<CustomerHandler> NewCustomerHandler(std::shared_ptr<storage::CustomerStorage> storage) {
    return std::make_shared<CustomerHandler>(std::move(storage));
}

bool importHeadAcceptable(const http::Request& r) {
    return http::parseQueryStrict(r.rawQuery) && r.headers.has("Content-Type");
}

void CustomerHandler::GetCustomers(http::ResponseWriter& w, http::Request& r) {
    auto pageText = http::firstQueryValue(r.rawQuery, "page");
    auto sizeText = http::firstQueryValue(r.rawQuery, "pageSize");
    std::int64_t page = pageParameter(pageText ? std::optional<std::string_view>(*pageText) : std::nullopt, kDefaultPage);
    std::int64_t pageSize =
        pageParameter(sizeText ? std::optional<std::string_view>(*sizeText) : std::nullopt, kDefaultPageSize);
    auto request = find::parseFindRequest(r.rawQuery);
    if (!request) {
        http::writeError(w, find::message(request.error()), 400);
        return;
    }

    if (request->plain()) {
        // Every record in stored order: only the page is read.
        auto stored = storage->GetCustomerPage(pageOffset(page, pageSize), pageSize, {r.arrival});
        if (!stored) {
            writeStoreFailure(w, stored.error());
            return;
        }
        PageWindow window = pageWindow(stored->total, page, pageSize);
        const CustomerPage numbers{page, pageSize, stored->total, window.totalPages};
        writeCustomerPage(w, stored->list, stored->records, numbers, nullptr);
        return;
    }

    // A store that selects by itself (a database) hands out only the page.
    auto found = storage->FindCustomers(*request, pageOffset(page, pageSize), pageSize, {r.arrival});
    if (!found) {
        writeStoreFailure(w, found.error());
        return;
    }
    if (*found) {
        const storage::FoundPage& result = **found;
        PageWindow window = pageWindow(result.page.total, page, pageSize);
        const CustomerPage numbers{page, pageSize, result.page.total, window.totalPages};
        std::vector<find::FacetResult> facets;
        for (const storage::FieldCounts& counted : result.facets) {
            find::FacetResult& facet = facets.emplace_back(find::FacetResult{counted.field, {}});
            for (const auto& [value, n] : counted.counts) facet.counts.push_back(find::FacetCount{value, n});
        }
        writeCustomerPage(w, result.page.list, result.page.records, numbers, request->wantsFacets ? &facets : nullptr);
        return;
    }

    auto customers = storage->GetAllCustomers({r.arrival});
    if (!customers) {
        writeStoreFailure(w, customers.error());
        return;
    }
    const storage::CustomerList& snapshot = *customers;
    // Which records, in which order, as the request searches, filters or sorts.
    const find::Selection selection = finder_->select(snapshot, *request);
    auto total = static_cast<std::int64_t>(selection.positions.size());
    PageWindow window = pageWindow(total, page, pageSize);
    const auto start = static_cast<std::size_t>(window.start);
    const auto count = static_cast<std::size_t>(window.end - window.start);
    const CustomerPage numbers{page, pageSize, total, window.totalPages};
    std::vector<storage::StoredCustomerPtr> onPage;
    onPage.reserve(count);
    for (std::size_t i = start; i < start + count; ++i) onPage.push_back(snapshot->entries()[selection.positions[i]]);
    writeCustomerPage(w, snapshot, onPage, numbers, request->wantsFacets ? &selection.facets : nullptr);
}

void CustomerHandler::GetCustomerByID(http::ResponseWriter& w, http::Request& r, const std::string& id) {
    auto found = storage->FindCustomer(id, {r.arrival});
    if (!found) {
        writeStoreFailure(w, found.error());
        return;
    }
    if (!*found) {
        http::writeError(w, "Customer not found", 404);
        return;
    }
    if (const std::string* text = (*found)->compact()) {
        http::writeJSON(w, 200, *text);
        return;
    }
    writeCustomer(w, 200, (*found)->customer());
}

void CustomerHandler::CreateCustomer(http::ResponseWriter& w, http::Request& r) {
    auto body = r.readAll();
    if (!body) {
        http::writeError(w, "Invalid request body", 400);
        return;
    }
    auto req = models::decodeCreateRequest(*body);
    if (!req) {
        http::writeError(w, "Invalid request body", 400);
        return;
    }
    models::Customer customer;
    customer.CustomerName = std::move(req->CustomerName);
    customer.IntendedProduct = std::move(req->IntendedProduct);
    // The identifier and time are chosen here rather than by the store so
    // that the reply can name the record it created.
    models::fillNewRecordDefaults(customer, env_);

    if (auto stored = storage->CreateCustomer(customer); !stored) {
        writeStoreFailure(w, stored.error());
        return;
    }
    writeCustomer(w, 201, customer);
}

void CustomerHandler::UpdateCustomer(http::ResponseWriter& w, http::Request& r, const std::string& id) {
    auto body = r.readAll();
    if (!body) {
        http::writeError(w, "Invalid request body", 400);
        return;
    }
    auto updates = models::decodeUpdateRequest(*body);
    if (!updates) {
        http::writeError(w, "Invalid request body", 400);
        return;
    }
    if (auto changed = storage->UpdateCustomer(id, std::move(*updates)); !changed) {
        writeStoreFailure(w, changed.error());
        return;
    }
    http::writeEmptyOK(w);
}

void CustomerHandler::DeleteCustomer(http::ResponseWriter& w, http::Request&, const std::string& id) {
    if (auto removed = storage->DeleteCustomer(id); !removed) {
        writeStoreFailure(w, removed.error());
        return;
    }
    http::writeEmptyOK(w);
}

namespace {

// The reply to an upload that gave no records.
std::string_view readFailureMessage(imports::ReadFailure failure) {
    switch (failure) {
        case imports::ReadFailure::OpenWorkbook: return "Unable to open Excel file";
        case imports::ReadFailure::NoSheets: return "No sheets found in Excel file";
        case imports::ReadFailure::ReadWorkbook: return "Unable to read Excel file";
        case imports::ReadFailure::ParseCsv: return "Unable to parse CSV file";
        case imports::ReadFailure::ReadFile: return "Unable to read file";
    }
    return "Unable to read file";
}

// The rows of the uploaded file, or the 400 reply that says why not.
// The form and the file's text are released on return; only the rows
// remain, and the first cells of the header row when `header` is given.
std::optional<models::ImportRows> readUploadRows(http::ResponseWriter& w, http::Request& r,
                                                 std::vector<std::string>* header) {
    if (!importHeadAcceptable(r)) {
        http::writeError(w, "Unable to parse form", 400);
        return std::nullopt;
    }
    auto contentType = r.headers.get("Content-Type");
    http::MultipartLimits limits;
    limits.maxFileMemory = kUploadMemoryBudget;
    auto form = http::parseMultipartForm(*contentType, *r.body, limits);
    if (!form) {
        http::writeError(w, "Unable to parse form", 400);
        return std::nullopt;
    }
    const http::FormFile* file = form->firstFile("file");
    if (file == nullptr) {
        http::writeError(w, "Unable to get file", 400);
        return std::nullopt;
    }
    const bool keepHeader = header != nullptr;
    imports::UploadBytes bytes;
    if (const auto range = file->fileSpan()) {
        bytes.fd = range->fd;
        bytes.offset = range->offset;
        bytes.length = range->length;
    } else {
        bytes.memory = file->contents();
    }
    auto rows = imports::isWorkbookName(file->filename()) ? imports::readWorkbook(bytes, keepHeader)
                                                          : imports::readCsv(bytes, keepHeader);
    if (!rows) {
        http::writeError(w, readFailureMessage(rows.error()), 400);
        return std::nullopt;
    }
    if (keepHeader) *header = std::move(rows->header);
    return std::move(rows->rows);
}

}  // namespace

void CustomerHandler::ImportCustomers(http::ResponseWriter& w, http::Request& r) {
    // The whole upload is read before the store is touched.
    const bool preview = isImportPreview(r);
    std::vector<std::string> header;
    auto parsed = readUploadRows(w, r, preview ? &header : nullptr);
    if (!parsed) return;
    if (preview) {
        writeImportPreview(w, *storage, header, *parsed);
        return;
    }
    models::ImportRows rows = std::move(*parsed);

    storage::ImportResult result;
    if (!rows.empty()) {
        auto imported = storage->ImportCustomers(std::move(rows));
        if (!imported) {
            http::writeError(w,
                             imported.error().stage == storage::ImportFailure::Stage::Load
                                 ? "Error checking for duplicate customer"
                                 : "Error saving customer",
                             500);
            return;
        }
        result = *imported;
    }

    // Keys in byte order: duplicateCount, importedCount, message.
    std::string out;
    json::ObjectWriter reply(out);
    reply.field("duplicateCount", result.duplicates)
        .field("importedCount", result.imported)
        .field("message", "Customers imported successfully");
    reply.close();
    http::writeJSON(w, 200, std::move(out));
}

}  // namespace handlers
