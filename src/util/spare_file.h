#pragma once
// Keeps one spare file by name: the old content that a swapping replacement
// left beside the data file, for the next replacement to write over. A
// spare nobody takes within the keep time is removed on a thread of its
// own (freeing a large file's blocks takes milliseconds), so none lingers
// beside an idle file.
//
// Thread-safety: keep(), take() and remove() may be called from any thread
// at once (one lock guards the kept name and the removal queue); removeAll()
// and the destructor not alongside them. The keeper's thread starts with
// the first file handed over and ends in removeAll() or the destructor.
// Errors: removing is best effort; a file that cannot be removed (gone
// already, denied) is silently left. Nothing here fails: when the thread
// cannot start, or memory runs short, the work is done on the calling
// thread instead.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_start.h"

namespace util {

class SpareFile {
public:
    explicit SpareFile(std::chrono::milliseconds keep, ThreadStart start = {}) : keep_(keep), start_(std::move(start)) {}
    // Removes the spare still kept.
    ~SpareFile();
    SpareFile(const SpareFile&) = delete;
    SpareFile& operator=(const SpareFile&) = delete;

    // Keeps the file at path, removing the one kept before. When no thread
    // can start to watch the keep time, nothing is kept: the file is
    // removed at once.
    void keep(std::string path) noexcept;
    // The kept spare's path, which the caller then owns; empty when none.
    std::string take();
    // Removes the file at path soon, on the keeper's thread, or at once
    // when that thread cannot start.
    void remove(std::string path) noexcept;
    // Removes the kept spare and every file still due for removal now, on
    // the calling thread, once the keeper's thread has finished the removal
    // it is doing. Not to be called alongside keep(), take() or remove();
    // they may be used again afterwards.
    void removeAll();

private:
    void run();
    bool startLocked() noexcept;
    bool doomLocked(std::string& path) noexcept;

    const std::chrono::milliseconds keep_;
    const ThreadStart start_;
    std::mutex mutex_;                                 // guards everything below
    std::condition_variable wake_;
    std::string kept_;                                 // guarded by mutex_
    std::chrono::steady_clock::time_point keptUntil_;  // guarded by mutex_
    std::vector<std::string> doomed_;                  // guarded by mutex_: to be removed at once
    bool stopping_ = false;                            // guarded by mutex_
    std::thread thread_;                               // guarded by mutex_ (joined outside it)
};

}  // namespace util
