#pragma once
// The operating system as the program sees it: files, unnamed temporary
// files, randomness and the clock, behind one interface. Components take an
// Env (by reference, defaulting to Env::Default()) instead of calling the
// system themselves, so a test can hand them an Env that fails any step or
// answers with fixed bytes.
//
// File calls work at the level of the system call: they answer the value or
// the errno the call failed with, and the caller words the failure, so every
// message stays the caller's own. Interrupted calls (EINTR) are retried
// inside. Descriptors handed out are owned by the caller (util::Fd).
//
// Thread-safety: an Env is shared by every thread of the program; all of its
// operations must be safe to call concurrently. Env::Default() is never
// destroyed. A test's Env must outlive every component it was given to.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"
#include "util/time.h"

namespace util {

// A system call's value, or the errno it failed with.
template <class T>
using SysResult = std::expected<T, int>;
using SysStatus = std::expected<void, int>;

class Env {
public:
    virtual ~Env() = default;

    // The POSIX implementation, one for the process.
    static Env& Default();

    // ---- files ----
    // open(2) with O_CLOEXEC added.
    virtual SysResult<Fd> open(const std::string& path, int flags, mode_t mode = 0) = 0;
    // One write(2) at the file's offset: the bytes written (at least one when n > 0).
    virtual SysResult<std::size_t> write(int fd, const char* data, std::size_t n) = 0;
    // One pread(2): the bytes read, 0 at the end of the file.
    virtual SysResult<std::size_t> pread(int fd, char* buf, std::size_t n, std::uint64_t offset) = 0;
    virtual SysStatus fsync(int fd) = 0;
    virtual SysStatus rename(const std::string& from, const std::string& to) = 0;
    // Swaps two names atomically (renameat2 with RENAME_EXCHANGE).
    virtual SysStatus exchange(const std::string& a, const std::string& b) = 0;
    virtual SysStatus unlink(const std::string& path) = 0;
    virtual SysStatus mkdir(const std::string& path, mode_t mode) = 0;

    // ---- temporary files ----
    // given when not empty, else $TMPDIR when set and not empty, else /tmp.
    virtual std::string temporaryDirectory(std::string_view given = {}) = 0;
    // A new file in dir, open for reading and writing (close-on-exec), with
    // no name: O_TMPFILE, or where the file system cannot do that, a fresh
    // random name unlinked at once. The file goes with its last descriptor.
    // Fails with "open <dir>: <reason>" when dir cannot hold it.
    virtual Result<Fd> openUnnamedFile(const std::string& dir) = 0;

    // ---- randomness ----
    // Fills n bytes from the kernel's secure source, waiting for it to be
    // seeded. Fails only when the system has no such source.
    virtual SysStatus fillRandom(void* buf, std::size_t n) = 0;

    // ---- clock ----
    // The wall clock, with the local zone's offset.
    virtual Time now() = 0;
    // The monotonic clock, for deadlines and intervals.
    virtual std::chrono::steady_clock::time_point steadyNow() = 0;
};

// The operating system itself. Tests derive from it to change one step and
// keep the others real.
class PosixEnv : public Env {
public:
    SysResult<Fd> open(const std::string& path, int flags, mode_t mode = 0) override;
    SysResult<std::size_t> write(int fd, const char* data, std::size_t n) override;
    SysResult<std::size_t> pread(int fd, char* buf, std::size_t n, std::uint64_t offset) override;
    SysStatus fsync(int fd) override;
    SysStatus rename(const std::string& from, const std::string& to) override;
    SysStatus exchange(const std::string& a, const std::string& b) override;
    SysStatus unlink(const std::string& path) override;
    SysStatus mkdir(const std::string& path, mode_t mode) override;
    std::string temporaryDirectory(std::string_view given = {}) override;
    Result<Fd> openUnnamedFile(const std::string& dir) override;
    SysStatus fillRandom(void* buf, std::size_t n) override;
    Time now() override;
    std::chrono::steady_clock::time_point steadyNow() override;
};

// Writes all n bytes at the file's offset; fails with "write <what>: <reason>".
Status writeAll(Env& env, int fd, const char* data, std::size_t n, std::string_view what);

// Reads exactly n bytes from offset on; fails with "read <what>: <reason>",
// or "read <what>: unexpected end of file" when the file is shorter.
Status readExactlyAt(Env& env, int fd, std::uint64_t offset, char* buf, std::size_t n, std::string_view what);

}  // namespace util
