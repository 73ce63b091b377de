#pragma once
// Directories: making them with their parents, and flushing their entries
// to disk. Failures read "op path: reason".
//
// Thread-safety: every function may be called from any thread; the Env
// given must outlive the call.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "util/env.h"
#include "util/error.h"
#include "util/fd.h"

namespace util {

// Creates the directory and any missing parents with the given mode (before
// the umask); an existing directory is success. Fails with "mkdir <part>: ...".
// When `created` is given, the directories this call made are added to it,
// outermost first.
Status makeDirAll(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr,
                  Env& env = Env::Default());

// Flushes a directory's entries to disk. A file system that cannot sync a
// directory (EINVAL) counts as success. Fails with "<op> <reported>: ...".
Status syncDirectory(const std::string& dir, std::string_view op, std::string_view reported,
                     Env& env = Env::Default());

}  // namespace util
