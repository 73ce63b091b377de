#pragma once
// A reader/writer lock that lets a waiting writer hold back readers that
// arrive after it, so a steady stream of reads cannot starve a change.
// Readers that were already waiting when a writer releases the lock go in
// before the next writer, so writers cannot starve readers either.
// Not re-entrant: a thread must not take it twice.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace util {

class RWLock {
public:
    RWLock() = default;
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

    // Observers for diagnostics and tests; the values may be stale at once.
    std::size_t waitingWriters() const;
    std::size_t waitingReaders() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable readersCv_;
    std::condition_variable writersCv_;
    std::size_t activeReaders_ = 0;
    std::size_t waitingReaders_ = 0;   // blocked readers not yet let through
    std::size_t admittedReaders_ = 0;  // let through by a writer's release, not yet inside
    std::size_t waitingWriters_ = 0;
    std::uint64_t releases_ = 0;       // completed writer releases
    bool writerActive_ = false;
};

class SharedGuard {
public:
    explicit SharedGuard(RWLock& lock) : lock_(lock) { lock_.lock_shared(); }
    ~SharedGuard() { lock_.unlock_shared(); }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;

private:
    RWLock& lock_;
};

class ExclusiveGuard {
public:
    explicit ExclusiveGuard(RWLock& lock) : lock_(lock) { lock_.lock(); }
    ~ExclusiveGuard() { lock_.unlock(); }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

private:
    RWLock& lock_;
};

}  // namespace util
