#pragma once
// The file-backed customer store: one JSON document read whole by every
// operation and written whole by every change.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/customer.h"
#include "util/error.h"
#include "util/rw_lock.h"

namespace storage {

// Records are never changed in place once handed out, so a snapshot can be
// shared between callers instead of copied.
using CustomerList = std::shared_ptr<const std::vector<models::Customer>>;

// Outcome of a bulk import.
struct ImportResult {
    std::int64_t imported = 0;
    std::int64_t duplicates = 0;
};

// Why a bulk import stored nothing: the data file could not be loaded, or
// the new document could not be saved.
struct ImportFailure {
    enum class Stage { Load, Save } stage;
    util::Error error;
};

class CustomerStorage {
public:
    virtual ~CustomerStorage() = default;

    virtual util::Result<CustomerList> GetAllCustomers() = 0;
    virtual util::Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id) = 0;
    virtual util::Status CreateCustomer(models::Customer customer) = 0;
    virtual util::Status UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) = 0;
    virtual util::Status DeleteCustomer(const std::string& id) = 0;
    virtual util::Result<bool> CustomerExists(const models::Customer& customer) = 0;

    // Stores, in order, every row whose nine texts match neither a stored
    // record nor an earlier row of the same call; one load and one save under
    // one exclusive lock, so a failure stores nothing.
    virtual std::expected<ImportResult, ImportFailure> ImportCustomers(std::vector<models::Customer> rows) = 0;
};

// The store over one data file. Every operation reads the whole file; the
// bytes and records of the last read or write are kept so that an unchanged
// file is recognised by comparing bytes instead of decoding it again, and so
// that a change rewrites only the affected record's text.
class customerStorage final : public CustomerStorage {
public:
    explicit customerStorage(std::string path);

    util::Result<CustomerList> GetAllCustomers() override;
    util::Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id) override;
    util::Status CreateCustomer(models::Customer customer) override;
    util::Status UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) override;
    util::Status DeleteCustomer(const std::string& id) override;
    util::Result<bool> CustomerExists(const models::Customer& customer) override;
    std::expected<ImportResult, ImportFailure> ImportCustomers(std::vector<models::Customer> rows) override;

    // Unlocked building blocks of the operations above; a caller must hold
    // `mutex` (shared for loading, exclusive for saving).
    util::Result<CustomerList> LoadCustomers();
    util::Status SaveCustomers(std::span<const models::Customer> customers);

    const std::string filePath;
    util::RWLock mutex;

private:
    struct Snapshot;
    using SnapshotPtr = std::shared_ptr<Snapshot>;

    util::Result<SnapshotPtr> load();
    util::Status write(const std::string& bytes);
    util::Status appendRecords(const SnapshotPtr& base, std::vector<models::Customer>& added);
    void install(SnapshotPtr snapshot);

    std::mutex cacheMutex_;  // readers under the shared lock may replace the cache
    SnapshotPtr cache_;
};

std::shared_ptr<CustomerStorage> NewCustomerStorage(std::string filePath);

// 32 lowercase hex characters from the kernel's secure random source, with
// the version-4 and variant bits set. Aborts the process if the source fails.
std::string generateUUID();

}  // namespace storage
