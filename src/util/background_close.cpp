#include "util/background_close.h"

#include <utility>

namespace util {

BackgroundClose::~BackgroundClose() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void BackgroundClose::close(Fd fd) noexcept {
    if (!fd) return;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = startThread(start_, [this] { run(); });
        queue_.push_back(std::move(fd));  // on failure fd is left as it was
    } catch (...) {
        return;  // fd closes on the way out
    }
    wake_.notify_one();
}

void BackgroundClose::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        std::vector<Fd> taken;
        taken.swap(queue_);
        if (taken.empty() && stopping_) return;
        lock.unlock();
        taken.clear();  // the closes happen here, outside the lock
        lock.lock();
    }
}

}  // namespace util
