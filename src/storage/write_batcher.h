#pragma once
// Queues changes and commits them in groups: the first caller who finds no
// committer at work becomes the one committer, takes every queued change
// and hands them, in arrival order, to the commit function in one batch;
// callers who queue meanwhile wait for the next batch. Each caller returns
// once the batch holding its change is committed (its Change marked done).
//
// Thread-safety: every member may be called from any thread at any time.
// The commit function runs on one caller's thread at a time, outside the
// queue's lock, and must not throw. Changes are owned by their callers and
// must outlive submit().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "storage/change.h"

namespace storage {

class WriteBatcher {
public:
    // What the committer knows of a batch besides its changes.
    struct Batch {
        std::vector<Change*> changes;  // in arrival order
        // Callers likely to queue for the next batch: those answered by the
        // last one and those who queued during it.
        std::size_t expectedCallers = 0;
        // Time since the last batch was committed (long when there was none).
        std::chrono::steady_clock::duration sinceLastCommit{};
    };
    using Commit = std::function<void(const Batch&)>;

    // `gatherWait`: how long a committer waits for more changes to join
    // while fewer are queued than the callers expected; zero never waits.
    WriteBatcher(std::chrono::microseconds gatherWait, Commit commit)
        : gatherWait_(gatherWait), commit_(std::move(commit)) {}

    // Queues the change and returns once a committer has committed it.
    void submit(Change& change);

    // Changes queued and not yet taken by a committer; may be stale at once.
    std::size_t queued();

    // Waits until no change is queued or being committed, then runs `tidy`
    // holding the committer's place (no batch is committed meanwhile).
    // Returns false, running nothing, when commits were still going on at
    // the deadline.
    bool whenIdle(std::chrono::steady_clock::time_point deadline, const std::function<void()>& tidy);

private:
    const std::chrono::microseconds gatherWait_;
    const Commit commit_;

    std::mutex mutex_;                    // guards everything below
    std::condition_variable doneCv_;      // a batch was committed
    std::condition_variable arrivalCv_;   // the gathering committer's batch is full
    std::vector<Change*> queue_;          // guarded by mutex_
    bool committing_ = false;             // guarded by mutex_
    bool gathering_ = false;              // guarded by mutex_
    std::size_t expectedCallers_ = 0;     // guarded by mutex_
    std::chrono::steady_clock::time_point lastCommit_;  // the committer's only
};

}  // namespace storage
