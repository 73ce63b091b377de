// The batcher hands changes to one committer at a time, in groups: what
// queues while a batch is committed goes, in arrival order, into the next.
#include "storage/write_batcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using storage::Change;
using storage::WriteBatcher;
using namespace std::chrono_literals;

// Waits (with a generous bound, only to fail instead of hanging) until pred holds.
bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A commit function that records its batches and holds the first one
// until released.
class HeldCommits {
public:
    void operator()(const WriteBatcher::Batch& batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        batches.push_back(batch);
        ++started_;
        startedCv_.notify_all();
        releaseCv_.wait(lock, [&] { return released_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        releaseCv_.notify_all();
    }
    bool waitStarted(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return startedCv_.wait_for(lock, 30s, [&] { return started_ >= n; });
    }

    std::vector<WriteBatcher::Batch> batches;  // read once the callers have returned

private:
    std::mutex mutex_;
    std::condition_variable startedCv_;
    std::condition_variable releaseCv_;
    int started_ = 0;
    bool released_ = false;
};

TEST(WriteBatcherTest, ChangesQueuedDuringACommitShareTheNextInArrivalOrder) {
    HeldCommits commits;
    WriteBatcher batcher(0us, [&](const WriteBatcher::Batch& b) { commits(b); });
    std::vector<Change> changes(4, Change(Change::Kind::Delete));
    std::vector<std::thread> callers;
    callers.emplace_back([&] { batcher.submit(changes[0]); });
    ASSERT_TRUE(commits.waitStarted(1));
    for (std::size_t i = 1; i < changes.size(); ++i) {
        callers.emplace_back([&, i] { batcher.submit(changes[i]); });
        ASSERT_TRUE(eventually([&] { return batcher.queued() == i; }));
    }
    commits.release();
    for (auto& t : callers) t.join();

    ASSERT_EQ(commits.batches.size(), 2u);
    EXPECT_EQ(commits.batches[0].changes, std::vector<Change*>{&changes[0]});
    EXPECT_EQ(commits.batches[1].changes, (std::vector<Change*>{&changes[1], &changes[2], &changes[3]}));
    // The next batch expects the callers the last one answered and those
    // who queued meanwhile.
    EXPECT_EQ(commits.batches[0].expectedCallers, 0u);
    EXPECT_EQ(commits.batches[1].expectedCallers, 4u);
    for (const Change& c : changes) EXPECT_TRUE(c.done);
    EXPECT_EQ(batcher.queued(), 0u);
}

TEST(WriteBatcherTest, TidyingWaitsForTheCommitterAndHoldsItsPlace) {
    HeldCommits commits;
    WriteBatcher batcher(0us, [&](const WriteBatcher::Batch& b) { commits(b); });
    Change change(Change::Kind::Delete);
    std::thread caller([&] { batcher.submit(change); });
    ASSERT_TRUE(commits.waitStarted(1));
    bool tidied = false;
    // A commit is under way: at the deadline, nothing is tidied.
    EXPECT_FALSE(batcher.whenIdle(std::chrono::steady_clock::now() + 10ms, [&] { tidied = true; }));
    EXPECT_FALSE(tidied);
    commits.release();
    caller.join();
    EXPECT_TRUE(batcher.whenIdle(std::chrono::steady_clock::now() + 30s, [&] { tidied = true; }));
    EXPECT_TRUE(tidied);
    // Changes made afterwards are committed as before.
    Change later(Change::Kind::Delete);
    batcher.submit(later);
    EXPECT_TRUE(later.done);
    EXPECT_EQ(commits.batches.size(), 2u);
}

}  // namespace
