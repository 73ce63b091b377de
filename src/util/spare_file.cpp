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

// Whether the keeper's thread runs, starting it when it does not.
bool SpareFile::startLocked() noexcept {
    if (thread_.joinable()) return true;
    try {
        thread_ = startThread(start_, [this] { run(); });
        return true;
    } catch (...) {
        return false;
    }
}

// Hands the path to the keeper's thread for removal; false, with the path
// left to the caller, when that cannot be.
bool SpareFile::doomLocked(std::string& path) noexcept {
    if (!startLocked()) return false;
    try {
        doomed_.push_back(std::move(path));  // on failure path is left as it was
        return true;
    } catch (...) {
        return false;
    }
}

void SpareFile::keep(std::string path) noexcept {
    std::string old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(kept_, {});
        if (!old.empty() && doomLocked(old)) old.clear();
        if (startLocked()) {
            kept_ = std::exchange(path, {});
            keptUntil_ = std::chrono::steady_clock::now() + keep_;
        }
    }
    wake_.notify_one();
    // What the thread cannot take care of goes now.
    if (!old.empty()) ::unlink(old.c_str());
    if (!path.empty()) ::unlink(path.c_str());
}

std::string SpareFile::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(kept_, {});
}

void SpareFile::remove(std::string path) noexcept {
    if (path.empty()) return;
    bool handedOver = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handedOver = doomLocked(path);
    }
    if (handedOver) {
        wake_.notify_one();
    } else {
        ::unlink(path.c_str());
    }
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
