#pragma once
// A cheap identity of one version of a file, from its status alone.
//
// Thread-safety: a FileStamp is a plain value; stampOf may be called from
// any thread.
#include <ctime>
#include <string>
#include <sys/types.h>

namespace util {

// What identifies one version of a file without reading it: a rewrite, a
// replacement, a change of size, times or permission bits shows here
// (within the file system's time resolution).
struct FileStamp {
    enum class Kind { Missing, Regular, Other } kind = Kind::Other;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    nlink_t links = 0;
    mode_t mode = 0;
    timespec mtime{};
    timespec ctime{};

    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.links == b.links &&
               a.mode == b.mode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
               a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
    }
};

// The stamp of the path itself (a symbolic link is not followed): Missing
// when it does not exist, Other for anything but a regular file or when the
// query fails otherwise.
FileStamp stampOf(const std::string& path);

}  // namespace util
