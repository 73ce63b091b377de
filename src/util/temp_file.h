#pragma once
// Temporary files that have no name, so nothing of them is left after any
// kind of end (a return, an exception, a crash or SIGKILL), and a private
// directory for writers that insist on a path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace util {

// The steps below through Env::Default(); components that take an Env call
// it (and util/env.h's writeAll, readExactlyAt) instead.

// given when not empty, else $TMPDIR when set and not empty, else /tmp.
std::string temporaryDirectory(std::string_view given = {});

// A new file in dir, open for reading and writing (close-on-exec), with no
// name: O_TMPFILE, or where the file system cannot do that, a fresh random
// name unlinked at once. The file goes with its last descriptor. Fails with
// the system's reason when dir cannot hold it. Thread-safe.
Result<Fd> openUnnamedFile(const std::string& dir);

// Writes all n bytes at the file's offset; what names the file in a failure.
Status writeAll(int fd, const char* data, std::size_t n, std::string_view what);

// Reads exactly n bytes from offset on; a short file is a failure.
Status readExactlyAt(int fd, std::uint64_t offset, char* buf, std::size_t n, std::string_view what);

// A directory in temporaryDirectory() only its owner may enter (mode 0700).
// It is removed, with the files directly inside it, when the object goes;
// move-only. Not thread-safe per object.
class PrivateDirectory {
public:
    // Fails with "mkdir <dir>/...: <reason>".
    static Result<PrivateDirectory> create(const std::string& prefix);

    PrivateDirectory(PrivateDirectory&& other) noexcept;
    PrivateDirectory& operator=(PrivateDirectory&& other) noexcept;
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory();

    const std::string& path() const { return path_; }
    // Removes the directory and its files now; later calls do nothing.
    void remove() noexcept;

private:
    explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace util
