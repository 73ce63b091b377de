#pragma once
// The file-backed customer store: one JSON document, kept in memory while it
// is known to be unchanged on disk and written whole by every committed
// group of changes.
#include <chrono>
#include <condition_variable>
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
#include "util/file_io.h"
#include "util/file_watch.h"

namespace storage {

namespace detail {
struct Document;
}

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
    // record nor an earlier row of the same call; all of them in one save or,
    // on failure, none.
    virtual std::expected<ImportResult, ImportFailure> ImportCustomers(std::vector<models::Customer> rows) = 0;
};

// How a store watches its file and commits its changes; the defaults are
// the service's.
struct StoreOptions {
    // Whether to learn of changes to the file from inotify events and its
    // status instead of reading it whole on every operation.
    bool watchFile = true;
    // How long a committer waits for more changes to join its save while
    // fewer are queued than its previous save held.
    std::chrono::microseconds gatherWait{2000};
    // System calls of the save; tests swap them to make a step fail.
    util::FileOps fileOps;
};

// The store over one data file. Operations answer from the last published
// snapshot of the file as long as the file is known to be unchanged (watched
// through inotify and checked by its status; without a working watch, the
// file is read and compared byte for byte every time). Changes are queued and
// committed in groups: one caller at a time applies every queued change, in
// arrival order and each under its own rules, to a new document built aside,
// saves it once and publishes it; each caller returns once the save holding
// its change is on disk. Readers never wait for a save.
class customerStorage final : public CustomerStorage {
public:
    explicit customerStorage(std::string path, StoreOptions options = {});
    ~customerStorage() override;

    util::Result<CustomerList> GetAllCustomers() override;
    util::Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id) override;
    util::Status CreateCustomer(models::Customer customer) override;
    util::Status UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) override;
    util::Status DeleteCustomer(const std::string& id) override;
    util::Result<bool> CustomerExists(const models::Customer& customer) override;
    std::expected<ImportResult, ImportFailure> ImportCustomers(std::vector<models::Customer> rows) override;

    // The records as the file holds them now.
    util::Result<CustomerList> LoadCustomers();
    // Makes the file hold exactly these records, committed like any change.
    util::Status SaveCustomers(std::span<const models::Customer> customers);

    // Changes queued and not yet taken by a committer; for tests and
    // diagnostics, the value may be stale at once.
    std::size_t queuedChanges();

    const std::string filePath;

private:
    struct Snapshot;
    struct Change;
    // Published snapshots are never changed; only a committer holding the
    // last reference to one that was replaced takes it apart for reuse.
    using SnapshotPtr = std::shared_ptr<Snapshot>;

    util::Result<SnapshotPtr> current();
    util::Result<SnapshotPtr> reload();
    util::Result<SnapshotPtr> readFromFile(const SnapshotPtr& known);
    void submit(Change& change);
    void commit(std::vector<Change*>& batch) noexcept;
    void commitBatch(std::vector<Change*>& batch);
    util::Status save(const std::string& bytes);
    void recycle(SnapshotPtr old);
    void keepSpare(std::unique_ptr<detail::Document> work);
    void distrustSnapshot() noexcept;

    const StoreOptions options_;
    const std::unique_ptr<util::FileWatch> watch_;  // null when not watching

    // The published snapshot and what it was checked against; also guards
    // the watch. Held only for short steps, never across a file's I/O.
    std::mutex stateMutex_;
    SnapshotPtr snapshot_;
    util::FileStamp stamp_;            // the file's status when snapshot_ was taken
    std::uint64_t checkedGeneration_ = 0;
    bool checked_ = false;             // stamp_ and checkedGeneration_ vouch for snapshot_
    bool ownRenamePending_ = false;    // our own save is renaming its file in place
    std::uint64_t publishCount_ = 0;

    std::mutex reloadMutex_;  // one reload of the file at a time

    // Buffers of an earlier document, kept by the committer so that building
    // the next one writes into memory that is already mapped.
    std::unique_ptr<detail::Document> spare_;

    // Queue of changes waiting for a committer.
    std::mutex queueMutex_;
    std::condition_variable doneCv_;
    std::condition_variable arrivalCv_;
    std::vector<Change*> queue_;
    bool committing_ = false;
    bool gathering_ = false;
    std::size_t lastBatch_ = 0;
};

std::shared_ptr<CustomerStorage> NewCustomerStorage(std::string filePath, StoreOptions options = {});

// 32 lowercase hex characters from the kernel's secure random source, with
// the version-4 and variant bits set. Aborts the process if the source fails.
std::string generateUUID();

}  // namespace storage
