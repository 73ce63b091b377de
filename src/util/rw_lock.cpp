#include "util/rw_lock.h"

namespace util {

void RWLock::lock_shared() {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!writerActive_ && waitingWriters_ == 0) {
        ++activeReaders_;
        return;
    }
    // Wait behind the writer; once any writer has released after we arrived,
    // we belong to the admitted group and go in ahead of later writers.
    const std::uint64_t arrival = releases_;
    ++waitingReaders_;
    readersCv_.wait(guard, [&] {
        return !writerActive_ && (waitingWriters_ == 0 || releases_ != arrival);
    });
    if (releases_ != arrival) {
        --admittedReaders_;  // unlock() moved us from waiting to admitted
    } else {
        --waitingReaders_;
    }
    ++activeReaders_;
}

void RWLock::unlock_shared() {
    std::lock_guard<std::mutex> guard(mutex_);
    --activeReaders_;
    if (activeReaders_ == 0 && admittedReaders_ == 0 && waitingWriters_ > 0) {
        writersCv_.notify_one();
    }
}

void RWLock::lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++waitingWriters_;
    writersCv_.wait(guard, [&] {
        return !writerActive_ && activeReaders_ == 0 && admittedReaders_ == 0;
    });
    --waitingWriters_;
    writerActive_ = true;
}

void RWLock::unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    writerActive_ = false;
    ++releases_;
    const bool readersBlocked = waitingReaders_ > 0;
    admittedReaders_ += waitingReaders_;
    waitingReaders_ = 0;
    if (readersBlocked) {
        readersCv_.notify_all();
    } else if (waitingWriters_ > 0) {
        writersCv_.notify_one();
    }
}

std::size_t RWLock::waitingWriters() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return waitingWriters_;
}

std::size_t RWLock::waitingReaders() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return waitingReaders_ + admittedReaders_;
}

}  // namespace util
