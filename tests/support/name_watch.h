#pragma once
// Whether anything was given a name in a directory while the watch was on:
// an unnamed temporary file (O_TMPFILE) never is, a named one always is, even
// when it is removed again at once.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

class NameWatch {
public:
    explicit NameWatch(const std::filesystem::path& dir)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          ok_(fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {}
    ~NameWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // False when the watch could not be set up.
    bool ok() const { return ok_; }
    // Whether a name appeared since the watch began (an overflowed queue
    // counts as one).
    bool sawName() const {
        alignas(inotify_event) char buf[4096];
        while (!seen_ && ::read(fd_, buf, sizeof buf) > 0) seen_ = true;
        return seen_;
    }

private:
    int fd_;
    bool ok_;
    mutable bool seen_ = false;
};

}  // namespace testsupport
