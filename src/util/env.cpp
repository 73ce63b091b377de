/*
 * Carries out the Env interface with direct system calls and builds two transfer loops on top of
 * it. Calls that answer a count or a descriptor go through retried() where interruption is
 * handled, while those that answer only zero or failure go through statusOf(). writeAll() and
 * readExactlyAt() reach the system solely through the Env they are given, so a substituted one
 * sees each partial step. PosixEnv has no fields of its own.
 */
#include "util/env.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace util {

namespace {

// Runs a call that answers -1 and errno on failure, again while interrupted.
template <class Call>
auto retried(Call call) {
    for (;;) {
        auto r = call();
        // errno means something only after a negative answer; a success may leave an old EINTR in
        // it, so r is tested first.
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Reads errno itself, so nothing may run between the system call and this.
SysStatus statusOf(int r) {
    if (r != 0) return std::unexpected(errno);
    return {};
}

}  // namespace

// The static's initialisation runs once even when several threads make the first call together.
Env& Env::Default() {
    // Never destroyed: threads still running at exit may use it.
    static PosixEnv* env = new PosixEnv;
    return *env;
}

SysResult<Fd> PosixEnv::open(const std::string& path, int flags, mode_t mode) {
    const int fd = retried([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

SysResult<std::size_t> PosixEnv::write(int fd, const char* data, std::size_t n) {
    const ssize_t k = retried([&] { return ::write(fd, data, n); });
    if (k < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(k);
}

SysResult<std::size_t> PosixEnv::pread(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    const ssize_t k = retried([&] { return ::pread(fd, buf, n, static_cast<off_t>(offset)); });
    if (k < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(k);
}

SysStatus PosixEnv::fsync(int fd) { return statusOf(::fsync(fd)); }

SysStatus PosixEnv::rename(const std::string& from, const std::string& to) {
    return statusOf(::rename(from.c_str(), to.c_str()));
}

// Both names must exist: a missing one gives ENOENT, which FileReplacement::commit answers with a
// plain rename.
SysStatus PosixEnv::exchange(const std::string& a, const std::string& b) {
    return statusOf(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

SysStatus PosixEnv::unlink(const std::string& path) { return statusOf(::unlink(path.c_str())); }

SysStatus PosixEnv::mkdir(const std::string& path, mode_t mode) { return statusOf(::mkdir(path.c_str(), mode)); }

std::string PosixEnv::temporaryDirectory(std::string_view given) {
    if (!given.empty()) return std::string(given);
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

Result<Fd> PosixEnv::openUnnamedFile(const std::string& dir) {
    // O_TMPFILE includes the O_DIRECTORY bit, so a kernel that does not know it sees a directory
    // opened for writing and answers EISDIR.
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
    // Replaces the X's inside path itself, so the unlink below gets the real name.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fsError("open", path, errno));
    ::unlink(path.c_str());
    return Fd(fd);
}

SysStatus PosixEnv::fillRandom(void* buf, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(buf);
    std::size_t filled = 0;
    while (filled < n) {
        // May fill less than asked: of 300 bytes, a first answer of 256 leaves 44 to fetch at
        // offset 256. EINTR matches neither branch and simply loops.
        const ssize_t k = ::getrandom(bytes + filled, n - filled, 0);
        if (k > 0) {
            filled += static_cast<std::size_t>(k);
        } else if (k < 0 && errno != EINTR) {
            return std::unexpected(errno);
        }
    }
    return {};
}

Time PosixEnv::now() { return util::now(); }

std::chrono::steady_clock::time_point PosixEnv::steadyNow() { return std::chrono::steady_clock::now(); }

// After a failure, the bytes already written stay in the file.
Status writeAll(Env& env, int fd, const char* data, std::size_t n, std::string_view what) {
    while (n > 0) {
        auto k = env.write(fd, data, n);
        if (!k) return std::unexpected(fsError("write", what, k.error()));
        data += *k;
        n -= *k;
    }
    return {};
}

// Leaves the descriptor's file position alone; n of 0 succeeds without reading.
Status readExactlyAt(Env& env, int fd, std::uint64_t offset, char* buf, std::size_t n, std::string_view what) {
    std::size_t done = 0;
    while (done < n) {
        auto k = env.pread(fd, buf + done, n - done, offset + done);
        if (!k) return std::unexpected(fsError("read", what, k.error()));
        // Without this check, a short file would loop forever.
        if (*k == 0) return fail("read " + std::string(what) + ": unexpected end of file");
        done += *k;
    }
    return {};
}

}  // namespace util
