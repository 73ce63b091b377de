#include "storage/file_customer_storage.h"

#include <malloc.h>

#include <mutex>
#include <utility>

#include "models/record_rules.h"

namespace storage {

using models::Customer;

namespace {

// Each batch makes the next state's arrays (the record list and the
// identifier index: 100 KB at 10,000 records, tens of MB at a million)
// and frees the last state's a moment later. Left to glibc's defaults,
// blocks of that size come as fresh pages from the kernel every time
// (mapped above its threshold, or trimmed off the heap's top below it),
// and faulting them in costs more than the batch's own work. Keeping them
// in the heap lets each batch reuse the pages the last one freed. Large
// imports still hand free pages back explicitly (malloc_trim).
void keepLargeBlocksInHeap() {
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int kMapThreshold = 32 << 20;  // glibc's largest
        mallopt(M_MMAP_THRESHOLD, kMapThreshold);
        mallopt(M_TRIM_THRESHOLD, 2 * kMapThreshold);
    });
}

}  // namespace

FileCustomerStorage::FileCustomerStorage(std::string path, StoreOptions options)
    : filePath(std::move(path)),
      options_(std::move(options)),
      cache_(filePath, options_.watchFile),
      file_(filePath, *options_.env, options_.spareKept, options_.startThread),
      batcher_(options_.gatherWait, [this](const WriteBatcher::Batch& batch) { commit(batch); }) {
    keepLargeBlocksInHeap();
}

FileCustomerStorage::~FileCustomerStorage() = default;

util::Result<CustomerList> FileCustomerStorage::GetAllCustomers(ReadContext context) {
    auto document = cache_.current(context);
    if (!document) return std::unexpected(document.error());
    // Shares the document's ownership: the records live as long as the list.
    const CustomerRecords* records = &(*document)->records();
    return CustomerList(std::move(*document), records);
}

util::Result<std::optional<Customer>> FileCustomerStorage::GetCustomerByID(const std::string& id,
                                                                         ReadContext context) {
    auto found = FindCustomer(id, context);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<Customer>();
    return std::optional<Customer>((*found)->customer());
}

util::Result<StoredCustomerPtr> FileCustomerStorage::FindCustomer(const std::string& id, ReadContext context) {
    auto document = cache_.current(context);
    if (!document) return std::unexpected(document.error());
    const StoredCustomerPtr* found = (*document)->find(id);
    return found ? *found : StoredCustomerPtr();
}

// ---- Changing ------------------------------------------------------------

util::Status FileCustomerStorage::CreateCustomer(Customer customer) {
    models::fillNewRecordDefaults(customer, *options_.env);
    Change change(Change::Kind::Create);
    change.customer = std::move(customer);
    batcher_.submit(change);
    return change.status;
}

util::Status FileCustomerStorage::UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) {
    Change change(Change::Kind::Update);
    change.id = id;
    change.updates = std::move(updates);
    batcher_.submit(change);
    return change.status;
}

util::Status FileCustomerStorage::DeleteCustomer(const std::string& id) {
    Change change(Change::Kind::Delete);
    change.id = id;
    batcher_.submit(change);
    return change.status;
}

std::expected<ImportResult, ImportFailure> FileCustomerStorage::ImportCustomers(models::ImportRows rows) {
    // The rows that are kept get their defaults when they are applied:
    // duplicates never need an identifier.
    const std::size_t count = rows.size();
    std::expected<ImportResult, ImportFailure> result;
    {
        Change change(Change::Kind::Import);
        change.rows = std::move(rows);
        batcher_.submit(change);
        if (change.importFailure) {
            result = std::unexpected(std::move(*change.importFailure));
        } else {
            result = change.imported;
        }
    }
    // The rows were many small blocks, now free among the records kept:
    // hand the whole free pages back instead of holding them idle.
    constexpr std::size_t kManyRows = 10000;
    if (count >= kManyRows) malloc_trim(0);
    return result;
}

std::size_t FileCustomerStorage::queuedChanges() { return batcher_.queued(); }

bool FileCustomerStorage::finishSaves(std::chrono::steady_clock::time_point deadline) {
    // Holding the committer's place: no save takes the spare meanwhile.
    return batcher_.whenIdle(deadline, [this] { file_.removeSpares(); });
}

// One batch, on the committer's thread. While saves follow each other
// closely (more than one caller at work, or a save a moment ago), another
// save is likely to follow soon: the new file is swapped with the old one,
// which the next save then writes over.
void FileCustomerStorage::commit(const WriteBatcher::Batch& batch) noexcept {
    const bool busy = batch.changes.size() > 1 || batch.expectedCallers > 1 ||
                      batch.sinceLastCommit < options_.spareKept;
    try {
        commitBatch(batch.changes, busy ? util::Placement::Swap : util::Placement::Rename);
    } catch (const std::exception& e) {
        cache_.distrust();
        const util::Error error{e.what()};
        for (Change* c : batch.changes) c->fail(ImportFailure::Stage::Save, error);
    } catch (...) {
        cache_.distrust();
        const util::Error error{"unknown failure"};
        for (Change* c : batch.changes) c->fail(ImportFailure::Stage::Save, error);
    }
}

// Applies the batch to the file as it is and saves the result. Another
// program may edit the file while the save is under way; the save then
// stops short of replacing it, and the batch is applied again, to the
// file as it is now. An editor that never lets the file be for as long as
// a save takes fails the batch instead.
void FileCustomerStorage::commitBatch(const std::vector<Change*>& batch, util::Placement placement) {
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        // The base is checked afresh: the file may have been edited from outside.
        const auto base = cache_.reload();
        if (attemptBatch(batch, base, placement) == Attempt::Done) return;
        if (attempt == kAttempts) {
            const util::Error error = util::fsError("write", filePath, EBUSY);
            for (Change* c : batch) {
                if (c->held) c->fail(ImportFailure::Stage::Save, error);
            }
            return;
        }
    }
}

FileCustomerStorage::Attempt FileCustomerStorage::attemptBatch(const std::vector<Change*>& batch,
                                                               const util::Result<DocumentCache::Base>& base,
                                                               util::Placement placement) {
    if (!base) {
        for (Change* c : batch) {
            c->reset();
            c->fail(ImportFailure::Stage::Load, base.error());
        }
        return Attempt::Done;
    }
    DocumentPtr next = base->document->apply(batch);
    if (!next) return Attempt::Done;  // nothing changed, nothing to write

    next->filePieces(pieces_);
    auto saved = file_.write(pieces_, placement, cache_.saveHooks(*base));
    pieces_.clear();  // views into `next`, which may go before the next save
    if (!saved) {
        // The rename may have happened (a failed directory flush).
        if (saved.error().atPlacement) cache_.distrust();
        if (saved.error().stopped) return Attempt::FileChanged;  // edited meanwhile: apply again
        for (Change* c : batch) {
            if (c->held) c->fail(ImportFailure::Stage::Save, saved.error().error);
        }
        return Attempt::Done;
    }
    cache_.publish(std::move(next));
    return Attempt::Done;
}

}  // namespace storage
