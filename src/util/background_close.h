#pragma once
// Closes descriptors on a thread of its own. Closing the last descriptor of
// an unlinked file frees its blocks, which for a file of megabytes takes
// milliseconds that no caller should wait for.
//
// Thread-safety: close() may be called from any thread at once. Lifetime:
// the object owns the descriptors handed to it; its thread starts with the
// first one and ends in the destructor, which closes whatever is queued.
// Errors: none reach the caller; a failing close() of a descriptor is
// ignored (the descriptor is gone either way).
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "util/fd.h"
#include "util/thread_start.h"

namespace util {

class BackgroundClose {
public:
    explicit BackgroundClose(ThreadStart start = {}) : start_(std::move(start)) {}
    // Closes whatever is still queued before it returns.
    ~BackgroundClose();
    BackgroundClose(const BackgroundClose&) = delete;
    BackgroundClose& operator=(const BackgroundClose&) = delete;

    // Queues the descriptor; the thread starts with the first one. When no
    // thread can start, or the queue cannot grow, the descriptor is closed
    // here and now: slower, never lost, never a failure.
    void close(Fd fd) noexcept;

private:
    void run();

    const ThreadStart start_;
    std::mutex mutex_;              // guards everything below
    std::condition_variable wake_;
    std::vector<Fd> queue_;         // guarded by mutex_
    bool stopping_ = false;         // guarded by mutex_
    std::thread thread_;            // guarded by mutex_ (joined outside it)
};

}  // namespace util
