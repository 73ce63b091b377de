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
#include <string_view>
#include <vector>

#include "models/customer.h"
#include "storage/customer_records.h"
#include "util/background_close.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/file_io.h"
#include "util/file_watch.h"
#include "util/spare_file.h"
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

// Why a bulk import stored nothing: the data file could not be loaded, or
// the new document could not be saved.
struct ImportFailure {
    enum class Stage { Load, Save } stage;
    util::Error error;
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
class CustomerStorage {
public:
    virtual ~CustomerStorage() = default;

    virtual util::Result<CustomerList> GetAllCustomers() = 0;
    // The records at positions offset to offset + limit - 1 (fewer, or none,
    // past the end) and the number of all records. offset and limit are at
    // least 0. Fails as a read does. By default a slice of GetAllCustomers();
    // a store that can answer without reading every record does so.
    virtual util::Result<RecordPage> GetCustomerPage(std::int64_t offset, std::int64_t limit);
    // A copy of the first record with this identifier (compared byte for
    // byte); an empty optional when there is none.
    virtual util::Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id) = 0;
    // The same record as stored, shared instead of copied (with its reply
    // text, once made); null when there is none.
    virtual util::Result<StoredCustomerPtr> FindCustomer(const std::string& id) = 0;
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
    virtual std::expected<ImportResult, ImportFailure> ImportCustomers(std::vector<models::Customer> rows) = 0;

    // What ImportCustomers would count for these rows against the records
    // stored now, storing nothing. Fails as a read does.
    virtual util::Result<ImportResult> PreviewImport(std::span<const models::Customer> rows);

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
    // System calls of the save; tests swap them to make a step fail.
    util::FileOps fileOps;
    // Starts the store's helper threads (closing replaced files, removing
    // old files); tests swap it to make a start fail.
    util::ThreadStart startThread;
};

// The store over one data file. Operations answer from the last published
// snapshot of the file as long as the file is known to be unchanged (watched
// through inotify and checked by its status; without a working watch, the
// file is read and compared byte for byte every time). Changes are queued and
// committed in groups: one caller at a time applies every queued change, in
// arrival order and each under its own rules, to a new document built aside,
// saves it once and publishes it; each caller returns once the save holding
// its change is on disk. Readers never wait for a save.
//
// When another program changes the file while a save is under way, the
// save sees it before its file would replace the edited one, and the group
// is applied again to the file as it is now. A data file that is a
// symbolic link stays one: saves replace the file it leads to (through a
// temporary file beside that file; messages of the save then name it), and
// since the watch cannot see that file, every operation compares it with
// the snapshot byte for byte.
class customerStorage final : public CustomerStorage {
public:
    explicit customerStorage(std::string path, StoreOptions options = {});
    ~customerStorage() override;

    util::Result<CustomerList> GetAllCustomers() override;
    util::Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id) override;
    util::Result<StoredCustomerPtr> FindCustomer(const std::string& id) override;
    util::Status CreateCustomer(models::Customer customer) override;
    util::Status UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) override;
    util::Status DeleteCustomer(const std::string& id) override;
    std::expected<ImportResult, ImportFailure> ImportCustomers(std::vector<models::Customer> rows) override;

    // Changes queued and not yet taken by a committer; for tests and
    // diagnostics, the value may be stale at once.
    std::size_t queuedChanges();

    // For a stop: waits until no change is queued or being saved, then
    // removes the spare file a busy save kept and the temporary files due
    // for removal, so nothing but the data file stays beside it. Returns
    // false, removing nothing, when saves were still going on at deadline.
    // Changes made afterwards are saved as before.
    bool finishSaves(std::chrono::steady_clock::time_point deadline) override;

    const std::string filePath;

private:
    struct Snapshot;
    struct Change;
    // Published snapshots are never changed.
    using SnapshotPtr = std::shared_ptr<const Snapshot>;
    // A snapshot and what the file was like when it was taken.
    struct Base {
        SnapshotPtr snapshot;
        util::FileStamp stamp;                   // taken before the file was read
        std::optional<std::uint64_t> generation;  // the watch's, when it was active
    };
    // How one attempt at a batch ended.
    enum class Attempt { Done, FileChanged };

    util::Result<SnapshotPtr> current();
    util::Result<SnapshotPtr> reload();
    util::Result<Base> reloadBase();
    util::Result<SnapshotPtr> readFromFile(const SnapshotPtr& known);
    void submit(Change& change);
    void commit(std::vector<Change*>& batch, bool busy, util::Fd& replaced) noexcept;
    void commitBatch(std::vector<Change*>& batch, bool busy, util::Fd& replaced);
    Attempt attemptBatch(std::vector<Change*>& batch, const util::Result<Base>& base, bool busy, util::Fd& replaced);
    util::Status save(std::span<const std::string_view> pieces, const Base& base, bool busy, util::Fd& replaced,
                      bool& fileChanged);
    bool unchangedSince(const Base& base, const std::string& target, bool throughLink);
    void distrustSnapshot() noexcept;

    const StoreOptions options_;
    const std::uint64_t id_;  // tells this store's snapshots from other stores' in a thread's memory
    util::BackgroundClose closer_;  // closes the files our saves replaced
    util::SpareFile spare_;         // the old file a busy save kept for the next one to write over
    bool tidied_ = false;           // temporary files left by a killed process are gone (committer only)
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

    // Queue of changes waiting for a committer.
    std::mutex queueMutex_;
    std::condition_variable doneCv_;
    std::condition_variable arrivalCv_;
    std::vector<Change*> queue_;
    bool committing_ = false;
    std::chrono::steady_clock::time_point lastSave_;  // when the last commit ended (committer only)
    bool gathering_ = false;
    std::size_t expectedCallers_ = 0;  // callers likely to queue for the next save
};

std::shared_ptr<CustomerStorage> NewCustomerStorage(std::string filePath, StoreOptions options = {});

// 32 lowercase hex characters from the kernel's secure random source, with
// the version-4 and variant bits set. Aborts the process if the source fails.
std::string generateUUID();

}  // namespace storage
