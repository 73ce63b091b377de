/*
 * Takes a stamp with one lstat call, so a symbolic link is stamped as itself, with kind Other.
 */
#include "util/file_stamp.h"

#include <cerrno>
#include <sys/stat.h>

namespace util {

FileStamp stampOf(const std::string& path) {
    FileStamp stamp;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // On other errors, such as EACCES, kind stays Other and the fields stay zero.
        if (errno == ENOENT) stamp.kind = FileStamp::Kind::Missing;
        return stamp;
    }
    stamp.kind = S_ISREG(st.st_mode) ? FileStamp::Kind::Regular : FileStamp::Kind::Other;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.links = st.st_nlink;
    stamp.mode = st.st_mode;
    stamp.mtime = st.st_mtim;
    stamp.ctime = st.st_ctim;
    return stamp;
}

}  // namespace util
