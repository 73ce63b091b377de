// The paged read for stores that hold every record at hand: a window on
// the whole list.
#include <algorithm>
#include <span>
#include <utility>

#include "storage/customer_storage.h"

namespace storage {

util::Result<RecordPage> CustomerStorage::GetCustomerPage(std::int64_t offset, std::int64_t limit,
                                                         ReadContext context) {
    auto all = GetAllCustomers(context);
    if (!all) return std::unexpected(all.error());
    const auto& entries = (*all)->entries();
    const auto total = static_cast<std::int64_t>(entries.size());
    const std::int64_t start = std::min(offset, total);
    const std::int64_t count = std::min(limit, total - start);
    // The page refers to the snapshot's entries: nothing is copied.
    std::span<const StoredCustomerPtr> records(entries.data() + start, static_cast<std::size_t>(count));
    return RecordPage{std::move(*all), records, total};
}

}  // namespace storage
