#pragma once
// Fills an inotify queue past its end: one-byte writes alternating between
// two files in the watched directory, so that the kernel cannot merge
// their events, more of them than a queue holds. Whatever happens in the
// directory next is lost to the watch, which learns only that events were.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testsupport {

// The kernel's bound on events queued per watch instance.
inline long maxQueuedEvents() {
    long n = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> n;
    return n;
}

// Returns false when the files could not be written.
inline bool floodWatchQueue(const std::string& dir) {
    const std::string names[2] = {dir + "/flood-a", dir + "/flood-b"};
    int fds[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = ::open(names[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fds[i] < 0) return false;
    }
    const long writes = std::max(20000L, maxQueuedEvents() + 4000);
    bool ok = true;
    for (long i = 0; ok && i < writes; ++i) ok = ::write(fds[i % 2], "x", 1) == 1;
    for (int fd : fds) ::close(fd);
    for (const std::string& name : names) ::unlink(name.c_str());
    return ok;
}

}  // namespace testsupport
