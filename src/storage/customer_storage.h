#pragma once
// The file-backed customer store: one JSON document read whole by every
// operation and written whole by every change.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/customer.h"
#include "util/error.h"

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

std::shared_ptr<CustomerStorage> NewCustomerStorage(std::string filePath);

// 32 lowercase hex characters from the kernel's secure random source, with
// the version-4 and variant bits set. Aborts the process if the source fails.
std::string generateUUID();

}  // namespace storage
