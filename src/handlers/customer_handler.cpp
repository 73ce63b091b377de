#include "handlers/customer_handler.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "csv/reader.h"
#include "handlers/import_preview.h"
#include "find/finder.h"
#include "find/request.h"
#include "handlers/paging.h"
#include "http/multipart.h"
#include "http/query.h"
#include "http/replies.h"
#include "json/writer.h"
#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "util/ascii.h"
#include "util/time.h"
#include "xlsx/workbook.h"

namespace handlers {

namespace {

constexpr std::int64_t kDefaultPage = 1;
constexpr std::int64_t kDefaultPageSize = 10;
// File contents an upload may keep in memory before it spills to disk.
constexpr std::size_t kUploadMemoryBudget = 10 * 1024 * 1024;

// The identifier of the record a request names: the fourth "/"-part of the
// decoded path, cut before its first "?". Empty optional: fewer than four parts.
std::optional<std::string> pathIdentifier(std::string_view path) {
    std::size_t partStart = 0;
    for (int part = 0; part < 3; ++part) {
        std::size_t slash = path.find('/', partStart);
        if (slash == std::string_view::npos) return std::nullopt;
        partStart = slash + 1;
    }
    std::string_view id = path.substr(partStart);
    id = id.substr(0, id.find('/'));
    id = id.substr(0, id.find('?'));
    return std::string(id);
}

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

// Upload names decide the reader: ".xlsx" at the end in any letter case.
// No character outside ASCII lower-cases to one of ".xlsx", so folding the
// ASCII letters of the last five bytes decides the same as a full Unicode
// lower-casing of the name would.
bool isExcelName(std::string_view name) {
    constexpr std::string_view kSuffix = ".xlsx";
    return name.size() >= kSuffix.size() && util::equalsIgnoreCase(name.substr(name.size() - kSuffix.size()), kSuffix);
}

// Columns a data row maps to record fields, in the order of the text
// fields; later cells are ignored.
constexpr std::size_t kRowColumns = models::kTextFields.size();

// Builds the record for one data row.
models::Customer customerFromRow(std::span<const std::string> row) {
    models::Customer c;
    c.CreatedAt = util::now();
    for (std::size_t i = 0; i < kRowColumns; ++i) c.*models::kTextFields[i].member = getValue(row, i);
    return c;
}

// The same for a row that is not needed afterwards: its cells move into the
// record instead of being copied.
models::Customer customerFromRow(std::vector<std::string>&& row) {
    models::Customer c;
    c.CreatedAt = util::now();
    const std::size_t cells = std::min(row.size(), kRowColumns);
    for (std::size_t i = 0; i < cells; ++i) c.*models::kTextFields[i].member = std::move(row[i]);
    return c;
}

// A data row becomes a record when it is not the header and has two cells.
bool isDataRow(std::size_t index, std::size_t cells) { return index > 0 && cells >= 2; }

}  // namespace

CustomerHandler::CustomerHandler(std::shared_ptr<storage::CustomerStorage> storage,
                                 std::shared_ptr<find::Finder> finder)
    : storage(std::move(storage)), finder_(std::move(finder)) {}

std::shared_ptr<CustomerHandler> NewCustomerHandler(std::shared_ptr<storage::CustomerStorage> storage) {
    return std::make_shared<CustomerHandler>(std::move(storage));
}

const std::string& getValue(std::span<const std::string> row, std::size_t index) {
    static const std::string empty;
    return index < row.size() ? row[index] : empty;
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

    auto customers = storage->GetAllCustomers();
    if (!customers) {
        writeStoreFailure(w, customers.error());
        return;
    }
    const storage::CustomerList& snapshot = *customers;
    // Which records, in which order: all of them in file order unless the
    // request searches, filters or sorts.
    std::optional<find::Selection> selection;
    if (!request->plain()) selection = finder_->select(snapshot, *request);
    auto total = static_cast<std::int64_t>(selection ? selection->positions.size() : snapshot->size());
    PageWindow window = pageWindow(total, page, pageSize);
    const auto start = static_cast<std::size_t>(window.start);
    const auto count = static_cast<std::size_t>(window.end - window.start);
    const CustomerPage numbers{page, pageSize, total, window.totalPages};
    if (!selection) {
        writeCustomerPage(w, snapshot, std::span(snapshot->entries()).subspan(start, count), numbers, nullptr);
        return;
    }
    std::vector<storage::StoredCustomerPtr> onPage;
    onPage.reserve(count);
    for (std::size_t i = start; i < start + count; ++i) onPage.push_back(snapshot->entries()[selection->positions[i]]);
    writeCustomerPage(w, snapshot, onPage, numbers, request->wantsFacets ? &selection->facets : nullptr);
}

void CustomerHandler::GetCustomerByID(http::ResponseWriter& w, http::Request& r) {
    auto id = pathIdentifier(r.path);
    if (!id) {
        http::writeError(w, "Invalid URL format", 400);
        return;
    }
    auto found = storage->FindCustomer(*id);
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
    customer.CreatedAt = util::now();
    customer.CustomerName = std::move(req->CustomerName);
    customer.IntendedProduct = std::move(req->IntendedProduct);
    // The identifier is chosen here rather than by the store so that the
    // reply can name the record it created.
    customer.ID = storage::generateUUID();

    if (auto stored = storage->CreateCustomer(customer); !stored) {
        writeStoreFailure(w, stored.error());
        return;
    }
    writeCustomer(w, 201, customer);
}

void CustomerHandler::UpdateCustomer(http::ResponseWriter& w, http::Request& r) {
    auto id = pathIdentifier(r.path);
    if (!id) {
        http::writeError(w, "Invalid URL format", 400);
        return;
    }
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
    if (auto changed = storage->UpdateCustomer(*id, std::move(*updates)); !changed) {
        writeStoreFailure(w, changed.error());
        return;
    }
    http::writeEmptyOK(w);
}

void CustomerHandler::DeleteCustomer(http::ResponseWriter& w, http::Request& r) {
    auto id = pathIdentifier(r.path);
    if (!id) {
        http::writeError(w, "Invalid URL format", 400);
        return;
    }
    if (auto removed = storage->DeleteCustomer(*id); !removed) {
        writeStoreFailure(w, removed.error());
        return;
    }
    http::writeEmptyOK(w);
}

namespace {

// The records of a workbook's first sheet, or the 400 reply that says why
// not. Rows become records as the sheet streams by, so the sheet's rows are
// never held all at once; nothing is stored until the whole sheet was read.
std::optional<std::vector<models::Customer>> readWorkbookCustomers(http::ResponseWriter& w,
                                                                   const http::FormFile& file,
                                                                   std::vector<std::string>* header) {
    const auto range = file.fileSpan();
    auto workbook = range ? xlsx::Workbook::openFileRange(range->fd, range->offset, range->length)
                          : xlsx::Workbook::openMemory(file.contents());
    if (!workbook) {
        http::writeError(w, "Unable to open Excel file", 400);
        return std::nullopt;
    }
    if (workbook->sheets().empty()) {
        http::writeError(w, "No sheets found in Excel file", 400);
        return std::nullopt;
    }
    std::vector<models::Customer> customers;
    // Only the first nine cells of a row matter, and whether it has two:
    // cutting rows there keeps wide rows from costing memory. Each data row
    // becomes a record, which the reader's text budget counts too.
    xlsx::ReadOptions options;
    options.maxColumns = kRowColumns;
    options.rowCost = sizeof(models::Customer);
    auto read = workbook->forEachRow(
        0,
        [&](std::size_t index, std::span<const std::string> cells) {
            if (isDataRow(index, cells.size())) customers.push_back(customerFromRow(cells));
            if (index == 0 && header != nullptr) header->assign(cells.begin(), cells.end());
        },
        options);
    workbook->close();
    if (!read) {
        http::writeError(w, "Unable to read Excel file", 400);
        return std::nullopt;
    }
    return customers;
}

// The records of the uploaded file, or the 400 reply that says why not.
// The form and the file's text are released on return; only the records
// remain, and the first cells of the header row when `header` is given.
std::optional<std::vector<models::Customer>> readUploadCustomers(http::ResponseWriter& w, http::Request& r,
                                                                 std::vector<std::string>* header) {
    auto contentType = r.headers.get("Content-Type");
    if (!http::parseQueryStrict(r.rawQuery) || !contentType) {
        http::writeError(w, "Unable to parse form", 400);
        return std::nullopt;
    }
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
    if (isExcelName(file->filename())) return readWorkbookCustomers(w, *file, header);

    std::vector<csv::Record> records;
    {
        auto content = file->readAll();
        if (!content) {
            http::writeError(w, "Unable to read file", 400);
            return std::nullopt;
        }
        auto parsed = csv::readAll(*content);
        if (!parsed) {
            http::writeError(w, "Unable to parse CSV file", 400);
            return std::nullopt;
        }
        records = std::move(*parsed);
    }
    if (header != nullptr && !records.empty()) {
        const std::size_t cells = std::min(records[0].size(), kRowColumns);
        header->assign(std::make_move_iterator(records[0].begin()), std::make_move_iterator(records[0].begin() + cells));
    }
    std::vector<models::Customer> customers;
    customers.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!isDataRow(i, records[i].size())) continue;
        customers.push_back(customerFromRow(std::move(records[i])));
        // Whatever the record did not take goes now, so the upload's text is
        // held about once.
        csv::Record().swap(records[i]);
    }
    return customers;
}

}  // namespace

void CustomerHandler::ImportCustomers(http::ResponseWriter& w, http::Request& r) {
    // The whole upload is read before the store is touched.
    const bool preview = isImportPreview(r);
    std::vector<std::string> header;
    auto parsed = readUploadCustomers(w, r, preview ? &header : nullptr);
    if (!parsed) return;
    if (preview) {
        writeImportPreview(w, *storage, header, *parsed);
        return;
    }
    std::vector<models::Customer> customers = std::move(*parsed);

    storage::ImportResult result;
    if (!customers.empty()) {
        auto imported = storage->ImportCustomers(std::move(customers));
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
