#pragma once
// File-system helpers whose failures read "op path: reason", with the path
// exactly as the caller gave it.
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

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
// When `created` is given, the directories this call made are added to it,
// outermost first.
Status makeDirAll(const std::string& path, mode_t mode, std::vector<std::string>* created = nullptr);

// Flushes a directory's entries to disk. A file system that cannot sync a
// directory (EINVAL) counts as success. Fails with "<op> <reported>: ...".
Status syncDirectory(const std::string& dir, std::string_view op, std::string_view reported);

// What identifies one version of a file without reading it: a rewrite, a
// replacement, a change of size, times or permission bits shows here
// (within the file system's time resolution).
struct FileStamp {
    enum class Kind { Missing, Regular, Other } kind = Kind::Other;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    nlink_t links = 0;
    mode_t mode = 0;
    timespec mtime{};
    timespec ctime{};

    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.kind == b.kind && a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.links == b.links &&
               a.mode == b.mode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
               a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
    }
};

// The stamp of the path itself (a symbolic link is not followed): Missing
// when it does not exist, Other for anything but a regular file or when the
// query fails otherwise.
FileStamp stampOf(const std::string& path);

// System calls that the replacement of a file goes through; tests swap them
// to make a step fail.
struct FileOps {
    std::function<int(int)> fsync;
    std::function<int(const char*, const char*)> rename;
};

// Hooks of one replaceFile call.
struct ReplaceHooks {
    const FileOps* ops = nullptr;
    // Called with the temporary file's path just before it is renamed over
    // the file, so a watcher can tell this rename from someone else's.
    std::function<void(const std::string&)> beforeRename;
    // When given, receives the replaced file, held open: the file system
    // frees its blocks only when this is closed, not during the rename, so
    // the caller can let it go once it has answered whoever waits.
    Fd* replaced = nullptr;
};

// Replaces the file's whole content so that a crash or failure at any point
// leaves either the old or the new content: the data goes to a temporary
// file beside it, is flushed to disk and renamed over the file. A new file
// gets newFileMode (before the umask); an existing one keeps its permission
// bits. On failure no temporary file stays behind and the old file is
// untouched. After the rename the directory is flushed too; when that
// fails the call fails with "write <path>: ..." although the new content is
// in place. Failures read "open|write|close <path>: ..." or
// "rename <temporary> <path>: ...".
Status replaceFile(const std::string& path, std::string_view data, mode_t newFileMode, const ReplaceHooks& hooks = {});
// The same with the content given in pieces, written in order, so a caller
// holding its text in parts need not join them first.
Status replaceFile(const std::string& path, std::span<const std::string_view> pieces, mode_t newFileMode,
                   const ReplaceHooks& hooks = {});

}  // namespace util
