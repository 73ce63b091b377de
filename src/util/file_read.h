#pragma once
// Reading a whole file into memory. Failures read "open|read <path>: reason".
//
// Thread-safety: every function may be called from any thread.
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The whole content of a file. Fails with "open ..." or "read ..."; a
// directory fails with "read <path>: is a directory".
Result<std::string> readFile(const std::string& path);

// Reads the whole file and compares it with `known` on the way, in chunks,
// without copying it when it is the same. Returns false when the content
// equals `known` (out is left alone) and true when it differs, with the
// content in `out`.
Result<bool> readFileIfChanged(const std::string& path, std::string_view known, std::string& out);

}  // namespace util
