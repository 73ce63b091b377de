#pragma once
// The store over one data file: a thin coordinator of its rooms. The
// DocumentCache answers reads from the published Document while the file
// is known to be unchanged; the WriteBatcher groups changes for one
// committer; the committer applies them to the Document and has the
// DurableFile save the result, which the cache then publishes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/customer_storage.h"
#include "storage/document_cache.h"
#include "storage/write_batcher.h"
#include "util/durable_file.h"
#include "util/file_stamp.h"
#include "util/watched_file.h"

namespace storage {

// Operations answer from the last published document of the file as long
// as the file is known to be unchanged (watched through inotify and checked
// by its status; without a working watch, the file is read and compared
// byte for byte every time). Changes are queued and committed in groups:
// one caller at a time applies every queued change, in arrival order and
// each under its own rules, to a new document built aside, saves it once
// and publishes it; each caller returns once the save holding its change is
// on disk. Readers never wait for a save.
//
// When another program changes the file while a save is under way, the
// save sees it before its file would replace the edited one, and the group
// is applied again to the file as it is now. A data file that is a
// symbolic link stays one: saves replace the file it leads to (through a
// temporary file beside that file; messages of the save then name it), and
// since the watch cannot see that file, every operation compares it with
// the document byte for byte.
//
// Thread-safety, errors and lifetimes: as CustomerStorage states.
class FileCustomerStorage final : public CustomerStorage {
public:
    explicit FileCustomerStorage(std::string path, StoreOptions options = {});
    ~FileCustomerStorage() override;

    util::Result<CustomerList> GetAllCustomers(ReadContext context = {}) override;
    util::Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id,
                                                                  ReadContext context = {}) override;
    util::Result<StoredCustomerPtr> FindCustomer(const std::string& id, ReadContext context = {}) override;
    util::Status CreateCustomer(models::Customer customer) override;
    util::Status UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) override;
    util::Status DeleteCustomer(const std::string& id) override;
    std::expected<ImportResult, ImportFailure> ImportCustomers(models::ImportRows rows) override;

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
    // How one attempt at a batch ended.
    enum class Attempt { Done, FileChanged };

    void commit(const WriteBatcher::Batch& batch) noexcept;
    void commitBatch(const std::vector<Change*>& batch, util::Placement placement);
    Attempt attemptBatch(const std::vector<Change*>& batch, const util::Result<DocumentCache::Base>& base,
                         util::Placement placement);

    const StoreOptions options_;
    DocumentCache cache_;     // the published document; its own locks
    util::DurableFile file_;  // written by the committer only (the batcher runs one at a time)
    WriteBatcher batcher_;    // the queue; its own lock
    // The pieces of the file being saved; the committer's only, kept so
    // that each save reuses the last one's storage.
    std::vector<std::string_view> pieces_;
};

}  // namespace storage
