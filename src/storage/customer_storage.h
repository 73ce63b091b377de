#pragma once
// What the service asks of a store of customer records, the options of the
// file store and its factory. Two stores answer it: the data file
// (file_customer_storage.h) and PostgreSQL (pg_customer_storage.h).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/find_request.h"
#include "models/customer.h"
#include "models/import_rows.h"
#include "storage/customer_records.h"
#include "util/arrival.h"
#include "util/env.h"
#include "util/error.h"
#include "util/thread_start.h"

namespace storage {

// A snapshot of every record, in file order. It is never changed: it shows
// the records as they were when it was handed out and stays valid, and the
// same, for as long as the caller holds it, whatever changes come later.
using CustomerList = std::shared_ptr<const CustomerRecords>;

// Outcome of a bulk import.
struct ImportResult {
    std::int64_t imported = 0;
    std::int64_t duplicates = 0;
};

// Some records in order, and how many records there are in all, as one
// moment of the store saw them. The records are entries of `list` (all of
// them or only the page's), valid for as long as `list` is held.
struct RecordPage {
    CustomerList list;
    std::span<const StoredCustomerPtr> records;
    std::int64_t total = 0;
};

// How often each value of one text field occurs among selected records:
// largest count first, equal counts in root collation order, then byte order.
struct FieldCounts {
    models::FieldIndex field = 0;
    std::vector<std::pair<std::string, std::int64_t>> counts;
};

// A page of the records a find request selects, in its order: `total` is
// how many it selects, `facets` one per requested facet field, in the order
// asked. All of one moment of the store.
struct FoundPage {
    RecordPage page;
    std::vector<FieldCounts> facets;
};

// Called with each batch of a walk over records, in order; a failure stops
// the walk. The records are valid only during the call.
using FoundBatchVisitor = std::function<util::Status(std::span<const models::Customer>)>;

// Why a bulk import stored nothing: the data file could not be loaded, or
// the new document could not be saved.
struct ImportFailure {
    enum class Stage { Load, Save } stage;
    util::Error error;
};

// What a read may answer from. A request taken in on an I/O thread
// carries the mark of its arrival there (util::arrivalMark()): a check of
// the data file that this thread began after that mark saw every change
// made before the request came, so the read may share it instead of
// checking again. The mark is only meaningful on the thread that took it;
// any other caller leaves the default, which shares nothing.
struct ReadContext {
    std::uint64_t arrival = util::kArrivedNow;
};

// The store of customer records, kept in one data file.
//
// Every operation may be called from any thread at any time, side by side
// with any other; each one sees the file either before or after another's
// change, never half of it. A change returns once the file holding it is on
// disk; reads never wait for a save.
//
// Errors are values. A read fails when the data file cannot be read or
// decoded ("open <path>: ...", "read <path>: ...", or the decoder's message);
// a missing file is no failure but an empty store. A change fails the same
// way, or when the new file cannot be written ("mkdir ...", "open ...",
// "write ...", "close ...", "rename ...": the failing step and its path),
// or when a record cannot be written (a creation time with no text form:
// a year outside 0 to 9999, an offset of a day or more), or when another
// program rewrites the file during every one of several attempts to save
// ("write <path>: device or resource busy"). A failed change
// leaves the file as it was, except when the new file is in place but its
// directory could not be flushed ("write <path>: ..."): later reads then
// show the change. Nothing is retried and no failure is remembered: the
// next operation reads the file again.
//
// What a read hands out (a CustomerList, a StoredCustomerPtr) is shared
// ownership: it stays valid and unchanged for as long as the caller holds
// it, also after the store is gone.
class CustomerStorage {
public:
    virtual ~CustomerStorage() = default;

    // Reads take a ReadContext (see there); the default shares no check.
    virtual util::Result<CustomerList> GetAllCustomers(ReadContext context = {}) = 0;
    // The records at positions offset to offset + limit - 1 (fewer, or none,
    // past the end) and the number of all records. offset and limit are at
    // least 0. Fails as a read does. By default a slice of GetAllCustomers();
    // a store that can answer without reading every record does so.
    virtual util::Result<RecordPage> GetCustomerPage(std::int64_t offset, std::int64_t limit,
                                                     ReadContext context = {});
    // The records a search, filter, sort or facet request selects, at
    // positions offset to offset + limit - 1 of its order, when the store
    // answers it itself; an empty optional (the default) leaves the selection
    // to the caller, over GetAllCustomers(). Fails as a read does.
    virtual util::Result<std::optional<FoundPage>> FindCustomers(const models::FindRequest&, std::int64_t /*offset*/,
                                                                 std::int64_t /*limit*/, ReadContext = {}) {
        return std::optional<FoundPage>{};
    }
    // Whether ForEachFound walks this request's records itself (false, the
    // default: the caller selects them over GetAllCustomers()).
    virtual bool WalksFound(const models::FindRequest&) const { return false; }
    // Hands every record the request selects to visit, in its order, a
    // batch at a time, all of one moment of the store; its paging and
    // facets do not apply. For a store that reads its records from
    // elsewhere: it holds one batch at a time, never every record. Only for
    // a request WalksFound() accepts; the default fails. Fails as a read
    // does, or with visit's failure, which stops the walk.
    virtual util::Status ForEachFound(const models::FindRequest& request, const FoundBatchVisitor& visit,
                                      ReadContext context = {});
    // A copy of the first record with this identifier (compared byte for
    // byte); an empty optional when there is none.
    virtual util::Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id,
                                                                          ReadContext context = {}) = 0;
    // The same record as stored, shared instead of copied (with its reply
    // text, once made); null when there is none.
    virtual util::Result<StoredCustomerPtr> FindCustomer(const std::string& id, ReadContext context = {}) = 0;
    // Appends the record; an empty identifier gets a new one, a zero time
    // the current time. Identifiers are not checked for uniqueness.
    virtual util::Status CreateCustomer(models::Customer customer) = 0;
    // Sets the present fields of the first record with this identifier.
    // An identifier that no record has is success, and nothing is written.
    virtual util::Status UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) = 0;
    // Removes the first record with this identifier. An identifier that no
    // record has is success, and nothing is written.
    virtual util::Status DeleteCustomer(const std::string& id) = 0;

    // Stores, in order, every row whose nine texts match neither a stored
    // record nor an earlier row of the same call (compared as they will read
    // back: invalid UTF-8 as U+FFFD); all of them in one save or, on
    // failure, none.
    virtual std::expected<ImportResult, ImportFailure> ImportCustomers(models::ImportRows rows) = 0;

    // What ImportCustomers would count for these rows against the records
    // stored now, storing nothing. Fails as a read does.
    virtual util::Result<ImportResult> PreviewImport(const models::ImportRows& rows, ReadContext context = {});

    // For a stop: waits until no change is being saved and cleans up beside
    // the data, returning false when saves were still going on at deadline.
    // A store whose changes are complete when their call returns has
    // nothing to wait for.
    virtual bool finishSaves(std::chrono::steady_clock::time_point) { return true; }
};

// How a store watches its file and commits its changes; the defaults are
// the service's.
struct StoreOptions {
    // Whether to learn of changes to the file from inotify events and its
    // status instead of reading it whole on every operation.
    bool watchFile = true;
    // How long a committer waits for more changes to join its save while
    // fewer are queued than the callers its previous save held and the
    // callers who queued during it.
    std::chrono::microseconds gatherWait{4000};
    // How long the old file that a busy save swapped out waits for the next
    // save to write over it; after that the changes have stopped coming,
    // and it is removed.
    std::chrono::milliseconds spareKept{50};
    // The system the saves' flushes, renames and swaps go through; tests
    // hand in one that fails a step. Must outlive the store.
    util::Env* env = &util::Env::Default();
    // Starts the store's helper threads (closing replaced files, removing
    // old files); tests swap it to make a start fail.
    util::ThreadStart startThread;
};

// The store over the data file at filePath (see file_customer_storage.h).
// The file is not touched until the first operation. The store may be used
// from any thread and shared; its helper threads end with it.
std::shared_ptr<CustomerStorage> NewCustomerStorage(std::string filePath, StoreOptions options = {});

}  // namespace storage
