#pragma once
// Temporary files that have no name, so nothing of them is left after any
// kind of end: a return, an exception, a crash or SIGKILL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace util {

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

}  // namespace util
