/*
 * Tests who gets a reader-writer lock and when: readers share it, a waiting writer goes ahead of
 * later readers, and readers already waiting when a writer releases go ahead of the next writer.
 * The two order tests start threads one at a time, poll the lock's waiting counts until each is
 * queued, then release and compare the journal. No wait has a timeout, so a thread shut out for
 * good shows up as a hang.
 */
#include "util/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records the order in which threads got the lock.
class Journal {
public:
    // Threads add while still holding the lock under test, so an entry made under it cannot trade
    // places with a writer's.
    void add(std::string event) {
        std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Spins without a limit, so the condition must be one that another thread will make true.
void waitUntil(auto condition) {
    while (!condition()) std::this_thread::yield();
}

TEST(RWLock, ReadersHoldTheLockTogether) {
    util::RWLock lock;
    util::SharedGuard first(lock);
    std::latch inside(1);
    std::thread second([&] {
        util::SharedGuard guard(lock);
        inside.count_down();
    });
    inside.wait();  // would hang if the second reader were shut out
    second.join();
}

TEST(RWLock, WaitingWriterGoesBeforeLaterReaders) {
    util::RWLock lock;
    Journal journal;
    lock.lock_shared();  // reader A is inside

    std::thread writer([&] {
        util::ExclusiveGuard guard(lock);
        journal.add("W");
    });
    // The writer must be queued before B starts; otherwise B could join the first reader inside
    // and be journaled ahead of W.
    waitUntil([&] { return lock.waitingWriters() == 1; });

    std::thread laterReader([&] {
        util::SharedGuard guard(lock);
        journal.add("B");
    });
    waitUntil([&] { return lock.waitingReaders() == 1; });

    // Journaled before the release, since W could otherwise get in first.
    journal.add("A done");
    lock.unlock_shared();
    writer.join();
    laterReader.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"A done", "W", "B"}));
}

TEST(RWLock, ReadersWaitingAtReleaseGoBeforeTheNextWriter) {
    util::RWLock lock;
    Journal journal;
    lock.lock();

    std::thread reader([&] {
        util::SharedGuard guard(lock);
        journal.add("R");
    });
    waitUntil([&] { return lock.waitingReaders() == 1; });
    std::thread writer([&] {
        util::ExclusiveGuard guard(lock);
        journal.add("W");
    });
    waitUntil([&] { return lock.waitingWriters() == 1; });

    lock.unlock();
    reader.join();
    writer.join();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"R", "W"}));
}

TEST(RWLock, StreamOfReadersDoesNotStarveAWriter) {
    util::RWLock lock;
    std::atomic<bool> writerDone{false};
    std::atomic<bool> stop{false};

    // Readers overlap each other continuously, so the lock is never free of
    // readers unless the waiting writer holds new ones back.
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Held across the yield, so that the other readers can enter meanwhile and the
                // holds overlap.
                util::SharedGuard guard(lock);
                std::this_thread::yield();
            }
        });
    }
    std::thread writer([&] {
        util::ExclusiveGuard guard(lock);
        writerDone = true;
    });
    writer.join();  // hangs if starved
    // Set only after the writer is through, so the readers compete with it for its whole wait.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_TRUE(writerDone.load());
}

TEST(RWLock, WritersExcludeEveryone) {
    util::RWLock lock;
    long counter = 0;  // plain on purpose: only the lock protects it
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                util::ExclusiveGuard guard(lock);
                const long before = counter;
                counter = before + 1;
                if (counter != before + 1) torn = true;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                util::SharedGuard guard(lock);
                const long a = counter;
                const long b = counter;
                if (a != b) torn = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four writers adding 2000 each make 8000; a lost update would leave less.
    EXPECT_EQ(counter, 8000);
    EXPECT_FALSE(torn.load());
}

}  // namespace
