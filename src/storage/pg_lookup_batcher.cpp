#include "storage/pg_lookup_batcher.h"

#include <algorithm>
#include <utility>

namespace storage {

PgLookupBatcher::PgLookupBatcher(Fetch fetch, int maxInFlight, std::size_t maxBatch)
    : fetch_(std::move(fetch)), maxInFlight_(std::max(maxInFlight, 1)), maxBatch_(std::max<std::size_t>(maxBatch, 1)) {}

util::Result<StoredCustomerPtr> PgLookupBatcher::lookup(std::string_view id) {
    Waiter self;
    self.id = id;
    std::unique_lock lock(mutex_);
    waiting_.push_back(&self);
    for (;;) {
        if (self.done) return std::move(self.answer);
        // While fewer batches are in flight than allowed, whoever sees
        // lookups waiting sends them (its own among them, unless a batch
        // took it already).
        if (!waiting_.empty() && inFlight_ < maxInFlight_) {
            sendBatch(lock, &self);
            continue;
        }
        self.wake.wait(lock);
    }
}

std::size_t PgLookupBatcher::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void PgLookupBatcher::sendBatch(std::unique_lock<std::mutex>& lock, const Waiter* self) {
    std::vector<Waiter*> batch;
    if (waiting_.size() <= maxBatch_) {
        batch.swap(waiting_);
    } else {
        batch.assign(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(maxBatch_));
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(maxBatch_));
    }
    ++inFlight_;
    lock.unlock();
    // The waiters in the batch stay where they are until they are woken
    // below: their identifiers can be read without the lock.
    std::vector<std::string_view> ids;
    ids.reserve(batch.size());
    for (const Waiter* w : batch) ids.push_back(w->id);
    auto answers = fetch_(ids);
    if (answers && answers->size() != batch.size()) {
        answers = util::fail("database: a batch of lookups was answered for " + std::to_string(answers->size()) +
                             " identifiers instead of " + std::to_string(batch.size()));
    }
    lock.lock();
    --inFlight_;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Waiter* w = batch[i];
        if (answers) {
            w->answer = std::move((*answers)[i]);
        } else {
            w->answer = std::unexpected(answers.error());
        }
        w->done = true;
        // Under the lock: the waiter cannot leave (and take its condition
        // variable with it) before the lock is released.
        if (w != self) w->wake.notify_one();
    }
    // Lookups that came meanwhile may go now; the oldest sends them.
    if (!waiting_.empty() && waiting_.front() != self) waiting_.front()->wake.notify_one();
}

}  // namespace storage
