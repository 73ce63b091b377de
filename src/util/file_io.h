#pragma once
// File-system helpers whose failures read "op path: reason", with the path
// exactly as the caller gave it.
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"

namespace util {

// Lexically cleaned path: repeated and trailing slashes dropped, "." elements
// removed, ".." folded into the element before it; "" becomes ".". A
// relative path stays relative (leading ".." kept). For file-system paths;
// request paths have their own rules (http::cleanURLPath).
std::string cleanPath(std::string_view path);

// The path without its last element, cleaned; "." when there is none.
std::string dirName(std::string_view path);

// True only when querying the path's status fails because it does not exist;
// any other failure (denied access, a part that is not a directory) is false.
bool isMissing(const std::string& path);

// The whole content of a file. Fails with "open ..." or "read ..."; a
// directory fails with "read <path>: is a directory".
Result<std::string> readFile(const std::string& path);

// Reads the whole file and compares it with `known` on the way, in chunks,
// without copying it when it is the same. Returns false when the content
// equals `known` (out is left alone) and true when it differs, with the
// content in `out`.
Result<bool> readFileIfChanged(const std::string& path, std::string_view known, std::string& out);

// Creates the directory and any missing parents with the given mode (before
// the umask); an existing directory is success. Fails with "mkdir <part>: ...".
Status makeDirAll(const std::string& path, mode_t mode);

// Replaces the file's whole content so that a crash or failure at any point
// leaves either the old or the new content: the data goes to a temporary
// file beside it, is flushed to disk and renamed over the file. A new file
// gets newFileMode (before the umask); an existing one keeps its permission
// bits. On failure no temporary file stays behind and the old file is
// untouched. Failures read "open|write|close <path>: ..." or
// "rename <temporary> <path>: ...".
Status replaceFile(const std::string& path, std::string_view data, mode_t newFileMode);

}  // namespace util
