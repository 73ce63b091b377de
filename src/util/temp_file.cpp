#include "util/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace util {

std::string temporaryDirectory(std::string_view given) {
    if (!given.empty()) return std::string(given);
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

Result<Fd> openUnnamedFile(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    // Only a file system (or kernel) without unnamed files gets the named
    // fallback; a missing or closed directory fails as it is.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(fsError("open", dir, errno));
    }
    std::string path = dir;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += "tmp-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fsError("open", path, errno));
    ::unlink(path.c_str());
    return Fd(fd);
}

Status writeAll(int fd, const char* data, std::size_t n, std::string_view what) {
    while (n > 0) {
        ssize_t k = ::write(fd, data, n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return std::unexpected(fsError("write", what, errno));
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return {};
}

Status readExactlyAt(int fd, std::uint64_t offset, char* buf, std::size_t n, std::string_view what) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return std::unexpected(fsError("read", what, errno));
        if (k == 0) return fail("read " + std::string(what) + ": unexpected end of file");
        done += static_cast<std::size_t>(k);
    }
    return {};
}

}  // namespace util
