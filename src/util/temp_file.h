#pragma once
// Scratch files for replies built on disk: an unnamed file, and a private
// directory for writers that insist on a path. Both live in $TMPDIR, else
// /tmp. Thread-safe: each call makes its own file or directory.
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace util {

// $TMPDIR when set and non-empty, else "/tmp".
std::string temporaryDirectory();

// A read-write file with no name (O_TMPFILE where the file system has it,
// else a named one unlinked at once): it goes away with its last descriptor.
// Fails with "open <dir>/...: <reason>".
Result<Fd> openUnnamedTemporaryFile();

// A directory only its owner may enter (mode 0700). It is removed, with the
// files directly inside it, when the object goes; move-only.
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
