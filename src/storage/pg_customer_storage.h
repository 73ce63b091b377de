#pragma once
// The customer store kept in a PostgreSQL database, for teams that run
// several instances of the service against one set of records.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/customer_storage.h"
#include "storage/pg_lookup_batcher.h"
#include "util/error.h"

namespace storage {

class PgConnectionPool;

// Records live in one table, in creation order (a sequence column); every
// operation is one statement or one transaction, so what one instance
// answered is seen by the next request to any other. Identifiers and
// creation times are kept as the texts the file store would show; texts
// that are not valid UTF-8 are stored as they read back (U+FFFD).
//
// Reading every record costs one short query when nothing changed since
// the last such read: the snapshot read then is handed out again. Searches,
// filters, sorts and facets are answered by the database, which sends only
// the page and the counts; an export's records come through a cursor, a
// batch at a time; a page of the plain list far from the start is
// found through counts of records per range of the sequence, not by
// stepping over every record before it.
//
// Every change carries a key of its own, stored in the same transaction:
// a change tried again after its connection broke (its reply lost, perhaps
// after it was committed) is applied once.
//
// Thread-safety: every operation may be called from any thread, side by
// side. Each one borrows a connection from a small pool and blocks on the
// database, so callers run it off the I/O threads. A broken connection is
// dropped and the operation tried once more on a fresh one; when the
// database is back after an outage, the next operation connects again.
//
// Errors are values carrying the database's or libpq's message (never the
// password). The schema is created, under a lock shared by all instances,
// by the first operation that reaches the database.
class PgCustomerStorage final : public CustomerStorage {
public:
    // conninfo: a libpq URI or keyword string; libpq's environment
    // variables fill what it leaves out. Nothing is connected yet.
    explicit PgCustomerStorage(std::string conninfo);
    ~PgCustomerStorage() override;

    util::Result<CustomerList> GetAllCustomers(ReadContext context = {}) override;
    // Reads only the page; the total comes from a count kept by every change.
    util::Result<RecordPage> GetCustomerPage(std::int64_t offset, std::int64_t limit,
                                             ReadContext context = {}) override;
    // Answers every request the way the file store does, terms and filter
    // values that are not valid UTF-8 (or hold U+0000) too; a request with
    // more than 30,000 terms and filter values is left to the caller (an
    // empty optional).
    util::Result<std::optional<FoundPage>> FindCustomers(const models::FindRequest& request, std::int64_t offset,
                                                         std::int64_t limit, ReadContext context = {}) override;
    // The requests FindCustomers answers.
    bool WalksFound(const models::FindRequest& request) const override;
    // Through a cursor in one read-only transaction of repeatable reads.
    util::Status ForEachFound(const models::FindRequest& request, const FoundBatchVisitor& visit,
                              ReadContext context = {}) override;
    util::Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id,
                                                                  ReadContext context = {}) override;
    // Lookups that arrive while others are in flight are answered together
    // (FindCustomersByID), each with its own record.
    util::Result<StoredCustomerPtr> FindCustomer(const std::string& id, ReadContext context = {}) override;
    // The first record by creation order of each identifier, in order (null
    // where none is stored), in one round trip; identifiers may repeat.
    util::Result<std::vector<StoredCustomerPtr>> FindCustomersByID(std::span<const std::string_view> ids);
    util::Status CreateCustomer(models::Customer customer) override;
    util::Status UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) override;
    util::Status DeleteCustomer(const std::string& id) override;
    std::expected<ImportResult, ImportFailure> ImportCustomers(models::ImportRows rows) override;

    // Copies records as they are (identifiers and times kept), in order, in
    // one transaction. A record equal in every field to one already stored
    // is skipped, counting multiplicity: the n-th copy of a record is added
    // only when fewer than n are stored, so copying the same list twice adds
    // nothing the second time. Returns how many were added.
    util::Result<std::int64_t> CopyRecords(const std::vector<models::Customer>& records);

    // Creates the schema when it is missing (checks the version otherwise).
    util::Status EnsureSchema();

    // For tests: called on the calling thread after each statement is sent
    // and before its reply is read, with the connection's socket and the
    // statement's text; a test breaks the socket there to lose a reply.
    // Set before the store is shared.
    using AfterSend = std::function<void(int socket, std::string_view sql)>;
    void setAfterSendForTests(AfterSend hook);

private:
    std::unique_ptr<PgConnectionPool> pool_;
    // Lookups by identifier, gathered while others are in flight.
    std::unique_ptr<PgLookupBatcher> lookups_;
    // The records last read whole (for requests the database cannot
    // answer) and the database's count of changes when they were
    // read: while the count stays, they are still the records stored
    // (whichever instance changes them), and are handed out again.
    std::mutex cacheMutex_;
    CustomerList cached_;
    std::int64_t cachedChanges_ = -1;
};

// The connection settings with any password left out, for the log.
std::string describeConnection(const std::string& conninfo);

// The schema version this build creates and understands.
inline constexpr int kPgSchemaVersion = 4;

}  // namespace storage
