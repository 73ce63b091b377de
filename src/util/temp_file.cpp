#include "util/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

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

Result<PrivateDirectory> PrivateDirectory::create(const std::string& prefix) {
    // mkdtemp makes the directory with mode 0700 whatever the umask.
    std::string path = temporaryDirectory() + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return std::unexpected(fsError("mkdir", path, errno));
    return PrivateDirectory(std::move(path));
}

PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

PrivateDirectory::~PrivateDirectory() { remove(); }

void PrivateDirectory::remove() noexcept {
    if (path_.empty()) return;
    const std::string path = std::exchange(path_, {});
    // Only the files the writer left directly inside; it makes no subdirectories.
    if (DIR* d = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        ::closedir(d);
        for (const std::string& name : names) ::unlink((path + "/" + name).c_str());
    }
    ::rmdir(path.c_str());
}

}  // namespace util
