#include "util/file_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/paths.h"

namespace util {

namespace {

constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr std::uint32_t kDirMask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                   IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kParentMask =
    IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string lastElement(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool plainName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

FileWatch::FileWatch(std::string filePath) {
    fileBase_ = lastElement(filePath);
    dir_ = dirName(filePath);
    if (!plainName(fileBase_)) return;  // no name to match events against
    // The parent is watched only when the directory has a name of its own
    // in it ("." and ".." have none to match).
    if (const std::string last = lastElement(dir_); plainName(last)) {
        dirBase_ = last;
        parent_ = dirName(dir_);
    }
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    ensureWatches();
}

FileWatch::~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::active() const {
    if (fd_ < 0 || broken_) return false;
    if (!parent_.empty() && parentWd_ < 0) return false;
    return dirWd_ >= 0 || (dirMissing_ && !parent_.empty());
}

void FileWatch::ensureWatches() {
    if (fd_ < 0 || broken_) return;
    if (!parent_.empty() && parentWd_ < 0) {
        parentWd_ = ::inotify_add_watch(fd_, parent_.c_str(), kParentMask);
        // Whatever happened while it was missing went unseen.
        if (parentWd_ >= 0) ++generation_;
    }
    if (dirWd_ < 0) {
        const int wd = ::inotify_add_watch(fd_, dir_.c_str(), kDirMask);
        if (wd >= 0 && wd == parentWd_) {
            // The directory is its own parent's inode (a loop of links):
            // the two roles cannot be told apart, so the watch is not trusted.
            dirMissing_ = false;
        } else if (wd >= 0) {
            dirWd_ = wd;
            dirMissing_ = false;
            ++generation_;
        } else {
            dirMissing_ = errno == ENOENT;
        }
    }
}

void FileWatch::dropDirWatch() {
    if (dirWd_ >= 0) (void)::inotify_rm_watch(fd_, dirWd_);
    dirWd_ = -1;
}

void FileWatch::dropParentWatch() {
    if (parentWd_ >= 0) (void)::inotify_rm_watch(fd_, parentWd_);
    parentWd_ = -1;
}

void FileWatch::handle(int wd, std::uint32_t mask, std::uint32_t cookie, const char* name) {
    if (mask & IN_Q_OVERFLOW) {
        ++generation_;
        return;
    }
    if (wd == parentWd_) {
        if (mask & kSelfGone) {
            dropParentWatch();
            ++generation_;
        } else if (name != nullptr && dirBase_ == name) {
            // The directory was created, removed, renamed or had its
            // permissions changed: watch whatever is at its path now.
            dropDirWatch();
            ++generation_;
        }
        return;
    }
    if (wd != dirWd_) return;  // a watch given up earlier
    if (mask & kSelfGone) {
        dropDirWatch();
        ++generation_;
        return;
    }
    if (name == nullptr) {
        if (mask & IN_ATTRIB) ++generation_;  // the directory's own permissions
        return;
    }
    if (fileBase_ == name) {
        if ((mask & IN_MOVED_TO) && ownCookieSet_ && cookie == ownCookie_) {
            ownRename_ = generation_;
            ownCookieSet_ = false;
            swapTmp_ = std::move(expectedTmp_);
            expectedTmp_.clear();
            return;
        }
        // Right after our own rename, the file moving away is the second
        // half of our swap when it moves to our temporary name, which the
        // next event tells.
        if ((mask & IN_MOVED_FROM) && !swapTmp_.empty() && !swapPending_ && ownRename_ == generation_) {
            swapCookie_ = cookie;
            swapPending_ = true;
            return;
        }
        settleSwap();
        ++generation_;
        return;
    }
    if ((mask & IN_MOVED_FROM) && !expectedTmp_.empty() && expectedTmp_ == name) {
        ownCookie_ = cookie;
        ownCookieSet_ = true;
        return;
    }
    if (swapPending_ && (mask & IN_MOVED_TO) && cookie == swapCookie_ && swapTmp_ == name) {
        swapPending_ = false;  // our own swap, whole
        swapTmp_.clear();
        return;
    }
    settleSwap();
}

// A move of the file that did not turn out to be our swap's second half
// is a change like any other.
void FileWatch::settleSwap() {
    if (!swapPending_) return;
    swapPending_ = false;
    swapTmp_.clear();
    ++generation_;
}

bool FileWatch::nothingQueued() const {
    int queued = 0;
    return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0;
}

void FileWatch::drain() {
    if (fd_ < 0 || broken_) return;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            // The queue itself failed: nothing can be trusted from now on.
            // The descriptor stays open, since nothingQueued() may be
            // looking at it from another thread.
            broken_ = true;
            return;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            handle(ev->wd, ev->mask, ev->cookie, ev->len > 0 ? ev->name : nullptr);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    ensureWatches();
}

void FileWatch::expectRename(const std::string& tmpPath) {
    settleSwap();
    swapTmp_.clear();
    expectedTmp_ = lastElement(tmpPath);
    ownCookieSet_ = false;
    ownRename_.reset();
}

std::optional<std::uint64_t> FileWatch::takeOwnRename() {
    settleSwap();
    swapTmp_.clear();
    auto seen = ownRename_;
    ownRename_.reset();
    ownCookieSet_ = false;
    expectedTmp_.clear();
    return seen;
}

}  // namespace util
