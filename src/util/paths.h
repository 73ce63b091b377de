#pragma once
// File-system paths: lexical cleaning and where symbolic links lead.
// Failures read "op path: reason", with the path as the caller gave it.
//
// Thread-safety: every function may be called from any thread.
#include <string>
#include <string_view>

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

// The file that a path names once the symbolic links in its last element
// are followed: the path itself, unchanged, when it is no link (or does not
// exist); otherwise the last link's target (which need not exist), named
// through its directory's real path, so that neither ".." nor a linked
// directory in a link's text can mislead a lexical look at its directory.
// Fails with "open <path>: ..." when the links loop or cannot be read, or
// the target's directory cannot be resolved.
Result<std::string> finalTarget(const std::string& path);

}  // namespace util
