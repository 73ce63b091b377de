/*
 * Builds the file-backed store and gives stores two inherited defaults: an import count taken over
 * GetAllCustomers(), and a record walk that fails.
 */
#include "storage/customer_storage.h"

#include "storage/file_customer_storage.h"
#include "storage/import_duplicates.h"

namespace storage {

std::shared_ptr<CustomerStorage> NewCustomerStorage(std::string filePath, StoreOptions options) {
    return std::make_shared<FileCustomerStorage>(std::move(filePath), std::move(options));
}

util::Result<ImportResult> CustomerStorage::PreviewImport(const models::ImportRows& rows,
                                                          ReadContext context) {
    auto all = GetAllCustomers(context);
    if (!all) return std::unexpected(all.error());
    ImportResult result;
    // Null in place of the entry maker that Document::apply passes: rows are only compared here.
    // With 5 rows and 3 positions in fresh, the result is 3 imported, 2 duplicates.
    const std::vector<std::size_t> fresh = newRows((*all)->entries(), rows, nullptr);
    result.imported = static_cast<std::int64_t>(fresh.size());
    result.duplicates = static_cast<std::int64_t>(rows.size() - fresh.size());
    return result;
}

// A store whose WalksFound() can return true must override this as well.
util::Status CustomerStorage::ForEachFound(const models::FindRequest&, const FoundBatchVisitor&, ReadContext) {
    return util::fail("this store does not walk its records itself");
}

}  // namespace storage
