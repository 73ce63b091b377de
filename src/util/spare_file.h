#pragma once
// Keeps one spare file by name: the old content that a swapping replacement
// left beside the data file, for the next replacement to write over. A
// spare nobody takes within the keep time is removed on a thread of its
// own (freeing a large file's blocks takes milliseconds), so none lingers
// beside an idle file.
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
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string kept_;
    std::chrono::steady_clock::time_point keptUntil_;
    std::vector<std::string> doomed_;  // to be removed at once
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace util
