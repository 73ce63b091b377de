#include "storage/write_batcher.h"

#include <utility>

namespace storage {

void WriteBatcher::submit(Change& change) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&change);
    // The gathering committer wakes once, when its batch is full.
    if (gathering_ && queue_.size() >= expectedCallers_) arrivalCv_.notify_one();
    while (!change.done) {
        if (committing_) {
            doneCv_.wait(lock);
            continue;
        }
        committing_ = true;
        // Callers answered by the last batch come back one by one. Waiting a
        // moment for them keeps every caller in one batch, instead of two
        // halves taking turns, each waiting out the other's commit.
        if (queue_.size() < expectedCallers_ && gatherWait_.count() > 0) {
            gathering_ = true;
            arrivalCv_.wait_for(lock, gatherWait_, [&] { return queue_.size() >= expectedCallers_; });
            gathering_ = false;
        }
        Batch batch;
        batch.changes.swap(queue_);
        batch.expectedCallers = expectedCallers_;
        batch.sinceLastCommit = std::chrono::steady_clock::now() - lastCommit_;
        lock.unlock();
        // Nothing here may throw: the callers of this batch and of every
        // later one wait for the lines below.
        commit_(batch);
        lastCommit_ = std::chrono::steady_clock::now();
        lock.lock();
        // The callers of this batch come back; those queued meanwhile wait.
        expectedCallers_ = batch.changes.size() + queue_.size();
        for (Change* c : batch.changes) c->done = true;
        committing_ = false;
        doneCv_.notify_all();
    }
}

std::size_t WriteBatcher::queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

bool WriteBatcher::whenIdle(std::chrono::steady_clock::time_point deadline, const std::function<void()>& tidy) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!doneCv_.wait_until(lock, deadline, [&] { return !committing_ && queue_.empty(); })) return false;
    committing_ = true;
    lock.unlock();
    tidy();
    lock.lock();
    committing_ = false;
    doneCv_.notify_all();
    return true;
}

}  // namespace storage
