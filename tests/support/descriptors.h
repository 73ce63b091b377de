#pragma once
// Running a process out of file descriptors, for tests of what code does
// when it cannot open one. Meant for a death test's child process: the
// limit it lowers and the descriptors it takes are the whole process's.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

// Lowers the soft limit to 256 descriptors and takes all that are left but
// `free`; returns the ones taken, for the caller to close when room is due.
inline std::vector<int> takeDescriptorsLeaving(int free) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    for (int i = 0; i < free && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    return taken;
}

// How many more descriptors can be opened now; all of them closed again.
inline int freeDescriptors() {
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    for (int fd : taken) ::close(fd);
    return static_cast<int>(taken.size());
}

}  // namespace testsupport
