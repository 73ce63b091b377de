#pragma once
// An Env that is the real system except for the steps a test breaks: each
// step fails with its errno once it is set, and randomness can be replaced
// by a fixed byte. Counts the writes it let through. Thread-safe enough for
// one test thread and the server threads it starts (the settings are atomics).
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "util/env.h"

namespace testsupport {

class FaultEnv : public util::PosixEnv {
public:
    std::atomic<int> openErrno{0};
    std::atomic<int> writeErrno{0};
    std::atomic<int> preadErrno{0};
    std::atomic<int> fsyncErrno{0};
    // Fails only the flushes of directories (the data is flushed as usual).
    std::atomic<int> directorySyncErrno{0};
    std::atomic<int> renameErrno{0};
    std::atomic<int> exchangeErrno{0};
    std::atomic<int> unlinkErrno{0};
    std::atomic<int> mkdirErrno{0};
    std::atomic<int> unnamedFileErrno{0};
    std::atomic<int> randomErrno{0};
    // >= 0: every random byte is this value.
    std::atomic<int> randomByte{-1};
    // Bytes one write may take at most (0: as many as asked).
    std::atomic<std::size_t> writeLimit{0};
    std::atomic<std::size_t> writes{0};

    util::SysResult<util::Fd> open(const std::string& path, int flags, mode_t mode = 0) override {
        if (int e = openErrno.load()) return std::unexpected(e);
        return PosixEnv::open(path, flags, mode);
    }
    util::SysResult<std::size_t> write(int fd, const char* data, std::size_t n) override {
        if (int e = writeErrno.load()) return std::unexpected(e);
        ++writes;
        const std::size_t limit = writeLimit.load();
        return PosixEnv::write(fd, data, limit != 0 && n > limit ? limit : n);
    }
    util::SysResult<std::size_t> pread(int fd, char* buf, std::size_t n, std::uint64_t offset) override {
        if (int e = preadErrno.load()) return std::unexpected(e);
        return PosixEnv::pread(fd, buf, n, offset);
    }
    util::SysStatus fsync(int fd) override {
        if (int e = fsyncErrno.load()) return std::unexpected(e);
        struct stat st {};
        if (int e = directorySyncErrno.load(); e != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            return std::unexpected(e);
        }
        return PosixEnv::fsync(fd);
    }
    util::SysStatus rename(const std::string& from, const std::string& to) override {
        if (int e = renameErrno.load()) return std::unexpected(e);
        return PosixEnv::rename(from, to);
    }
    util::SysStatus exchange(const std::string& a, const std::string& b) override {
        if (int e = exchangeErrno.load()) return std::unexpected(e);
        return PosixEnv::exchange(a, b);
    }
    util::SysStatus unlink(const std::string& path) override {
        if (int e = unlinkErrno.load()) return std::unexpected(e);
        return PosixEnv::unlink(path);
    }
    util::SysStatus mkdir(const std::string& path, mode_t mode) override {
        if (int e = mkdirErrno.load()) return std::unexpected(e);
        return PosixEnv::mkdir(path, mode);
    }
    util::Result<util::Fd> openUnnamedFile(const std::string& dir) override {
        if (int e = unnamedFileErrno.load()) return std::unexpected(util::fsError("open", dir, e));
        return PosixEnv::openUnnamedFile(dir);
    }
    util::SysStatus fillRandom(void* buf, std::size_t n) override {
        if (int e = randomErrno.load()) return std::unexpected(e);
        if (int b = randomByte.load(); b >= 0) {
            std::memset(buf, b, n);
            return {};
        }
        return PosixEnv::fillRandom(buf, n);
    }
};

}  // namespace testsupport
