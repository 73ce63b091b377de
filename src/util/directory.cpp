#include "util/directory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace util {

Status makeDirAll(const std::string& path, mode_t mode, std::vector<std::string>* created, Env& env) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(fsError("mkdir", path, ENOTDIR));
    }
    // Make sure the parent exists, then this element.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    if (start > 1) {
        if (auto parent = makeDirAll(path.substr(0, start - 1), mode, created, env); !parent) return parent;
    }
    if (const SysStatus made = env.mkdir(path, mode); !made) {
        // Someone else may have made it meanwhile.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(fsError("mkdir", path, made.error()));
    }
    if (created) created->push_back(path);
    return {};
}

Status syncDirectory(const std::string& dir, std::string_view op, std::string_view reported, Env& env) {
    SysResult<Fd> fd = env.open(dir, O_RDONLY | O_DIRECTORY);
    // A directory we may write but not read cannot be opened for syncing;
    // that is no failure of the data.
    if (!fd) return {};
    const SysStatus synced = env.fsync(fd->get());
    // Some file systems cannot sync a directory at all.
    if (!synced && synced.error() != EINVAL) return std::unexpected(fsError(op, reported, synced.error()));
    return {};
}

}  // namespace util
