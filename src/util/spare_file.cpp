#include "util/spare_file.h"

#include <unistd.h>

#include <utility>

namespace util {

SpareFile::~SpareFile() { removeAll(); }

void SpareFile::removeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept_.empty()) ::unlink(kept_.c_str());
    kept_.clear();
    for (const std::string& path : doomed_) ::unlink(path.c_str());
    doomed_.clear();
    stopping_ = false;
}

void SpareFile::startLocked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void SpareFile::keep(std::string path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!kept_.empty()) doomed_.push_back(std::move(kept_));
        kept_ = std::move(path);
        keptUntil_ = std::chrono::steady_clock::now() + keep_;
        startLocked();
    }
    wake_.notify_one();
}

std::string SpareFile::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(kept_, {});
}

void SpareFile::remove(std::string path) {
    if (path.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        doomed_.push_back(std::move(path));
        startLocked();
    }
    wake_.notify_one();
}

void SpareFile::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (kept_.empty()) {
            wake_.wait(lock, [this] { return stopping_ || !doomed_.empty() || !kept_.empty(); });
        } else if (doomed_.empty() && wake_.wait_until(lock, keptUntil_) == std::cv_status::timeout &&
                   !kept_.empty() && std::chrono::steady_clock::now() >= keptUntil_) {
            doomed_.push_back(std::exchange(kept_, {}));  // nobody came for it
        }
        if (stopping_ || doomed_.empty()) continue;
        std::vector<std::string> removing;
        removing.swap(doomed_);
        lock.unlock();
        for (const std::string& path : removing) ::unlink(path.c_str());
        lock.lock();
    }
}

}  // namespace util
