#pragma once
// Lookups by identifier gathered into batches: those that arrive while the
// database is busy with earlier ones wait together and are answered by one
// round trip, so that many concurrent lookups cost the database a few
// statements instead of one each.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/customer_records.h"
#include "util/error.h"

namespace storage {

// A lookup that finds a batch in flight fewer than `maxInFlight` times
// sends its own batch at once (with every lookup waiting then); otherwise
// it waits, and the next batch to go carries it. Each caller gets the
// answer for its own identifier; when a batch fails, every lookup in it
// fails with that error, and lookups in other batches are untouched.
//
// Thread-safety: lookup may be called from any number of threads at once;
// it blocks its caller until the answer is there (the caller may be the
// one that sends the batch). The fetch function runs on a calling thread,
// never under the batcher's lock, up to maxInFlight at a time.
class PgLookupBatcher {
public:
    // The records of the identifiers, one per identifier in order (null
    // where none is stored), or the batch's failure. The identifiers are
    // valid only during the call and may repeat.
    using Fetch = std::function<util::Result<std::vector<StoredCustomerPtr>>(std::span<const std::string_view> ids)>;

    PgLookupBatcher(Fetch fetch, int maxInFlight, std::size_t maxBatch);

    util::Result<StoredCustomerPtr> lookup(std::string_view id);

    // How many lookups wait for a batch to carry them (for tests).
    std::size_t waiting();

private:
    struct Waiter {
        std::string_view id;
        util::Result<StoredCustomerPtr> answer;
        bool done = false;
        std::condition_variable wake;
    };

    // Sends the oldest waiting lookups (up to maxBatch_) as one batch and
    // hands out the answers; called and returning with the lock held.
    void sendBatch(std::unique_lock<std::mutex>& lock, const Waiter* self);

    const Fetch fetch_;
    const int maxInFlight_;
    const std::size_t maxBatch_;
    std::mutex mutex_;
    std::vector<Waiter*> waiting_;  // oldest first
    int inFlight_ = 0;
};

}  // namespace storage
