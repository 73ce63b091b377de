#pragma once
// Replacing a file's whole content so that a crash at any point leaves the
// old or the new content, never a mix. Failures read "op path: reason".
//
// Thread-safety: a FileReplacement belongs to one thread at a time; two
// replacements of one file may run at once (their temporary names differ),
// the last rename wins. The Env given must outlive the replacement.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "util/env.h"
#include "util/error.h"
#include "util/fd.h"

namespace util {

// Hooks of one replacement.
struct ReplaceHooks {
    // The system the flushes, the rename and the swap go through (tests
    // hand in one that fails a step); it must outlive the call. When not
    // given, the replacement's own (replaceFile: the default).
    Env* env = nullptr;
    // Asked once the new content is on disk, just before the rename, so the
    // caller can make sure the file is still the one its content was made
    // from. False stops the replacement there: the temporary file is
    // removed, the file is left alone, and commit fails with
    // "write <path>: resource temporarily unavailable".
    std::function<bool()> confirm;
    // Called with the temporary file's path just before it is renamed over
    // the file, so a watcher can tell this rename from someone else's.
    std::function<void(const std::string&)> beforeRename;
    // When given, receives the replaced file, held open: the file system
    // frees its blocks only when this is closed, not during the rename, so
    // the caller can let it go once it has answered whoever waits.
    Fd* replaced = nullptr;
    // When given, an existing file is swapped with the new one instead of
    // replaced: its old content stays, under the temporary file's name,
    // as a spare for the next replacement to write over (see
    // FileReplacement::reuse), and that name is put here. Left empty when
    // the file was renamed over as usual (there was no file, or the file
    // system cannot swap); `replaced` is then filled as usual.
    std::string* spare = nullptr;
};

// A replacement of a file made in steps: the new content goes to a
// temporary file beside the file, and commit() flushes it and renames it
// over the file. Until then the file is untouched; a replacement dropped
// without commit() removes its temporary file.
class FileReplacement {
public:
    // Creates the temporary file (mode as for replaceFile). Fails with
    // "open <path>: ...", also when the path is a directory.
    static Result<FileReplacement> begin(const std::string& path, mode_t newFileMode, Env& env = Env::Default());
    // Takes a spare that an earlier replacement of the same file left as its
    // temporary file, so that write() rewrites only the bytes that differ.
    // Nothing when the spare is gone, is no plain file, or is open anywhere
    // (someone who opened it while it was the file may still be reading
    // it), or when the file's path is a directory; the spare is then left
    // as it is, for the caller to remove.
    static std::optional<FileReplacement> reuse(const std::string& path, const std::string& spare,
                                                Env& env = Env::Default());

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement() { discard(); }

    // Makes the pieces, in order, the whole content. What a reused spare
    // holds already at the same place is compared, not written again.
    // Fails with "write <path>: ..."; the replacement is then discarded.
    Status write(std::span<const std::string_view> pieces);

    // Flushes the content to disk, gives it the permission bits of the file
    // as it is now (when there is one), renames it over the file and
    // flushes the directory. Failures read as replaceFile's; afterwards no
    // temporary file is left, whatever the outcome, except a spare given
    // back through the hooks.
    Status commit(const ReplaceHooks& hooks = {});

    // Removes the temporary file, if one is still held.
    void discard() noexcept;

private:
    FileReplacement(Env& env, std::string path, std::string tmp, Fd fd)
        : env_(&env), path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
    Status fail(std::string_view op, int err);
    Status renameFailed(const std::string& tmp, int err);

    Env* env_;  // the temporary file's creation, writes and removal
    std::string path_;
    std::string tmp_;
    Fd fd_;
    mode_t mode_ = 0;    // the temporary file's permission bits
    off_t existing_ = 0;  // bytes a reused spare holds
};

// The temporary files of earlier replacements of the file that were left
// behind (a process killed during a save, or while a spare waited) and that
// nobody has open: names of the form "<file>.<16 hex digits>.tmp" beside it.
std::vector<std::string> leftTemporaries(const std::string& path);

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
