#pragma once
// One file written whole and durably: each write puts the new content in a
// temporary file beside the file, flushes it to disk and puts it in place
// in one step, then flushes the directory, so a crash at any point leaves
// either the old content or the new. Missing directories on the way are
// made (and flushed into their parents). A file that is a symbolic link
// stays one: the file it leads to is replaced, through a temporary file
// beside that file, and messages name that file. Temporary files that a
// killed process left beside the file are removed on the first write.
//
// Thread-safety: write() and removeSpares() are called by one thread at a
// time (the owner's single committer). The helper threads that close
// replaced files and remove old ones belong to the object; its destructor
// waits for them.
//
// Errors are values, "op path: reason" with the failing step ("mkdir",
// "open", "write", "close", "rename") and its path.
#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/background_close.h"
#include "util/env.h"
#include "util/error.h"
#include "util/file_replacement.h"
#include "util/spare_file.h"
#include "util/thread_start.h"

namespace util {

// How the new content takes the old one's place; the caller decides.
enum class Placement {
    // Renamed over the old file, whose blocks are then freed (on a thread
    // of its own, off the caller's way).
    Rename,
    // Swapped with the old file, which stays beside it for the keep time
    // as a spare: the next write writes over it only where it differs (after
    // an append, only its end), so no blocks are freed and allocated anew
    // and unchanged bytes are neither written nor flushed again. Worth it
    // while writes follow each other closely. A spare that anyone has open
    // is never written over. Without an old file, or on a file system that
    // cannot swap, this is a rename.
    Swap,
};

// What the caller wants to hear of, or decide, during one write. Every
// member may be empty.
struct DurableWriteHooks {
    // After directories were made on the way, before the file lands in
    // them (a watcher can start watching them).
    std::function<void()> directoriesMade;
    // Asked once the new content is on disk, just before it takes the old
    // one's place, with the path about to be replaced (a link's target when
    // the file is a link): whether that file is still the one the content
    // was made from. False leaves the file alone.
    std::function<bool(const std::string& target)> confirm;
    // Called with the temporary file's path just before it takes the place
    // of the file's own path (never for a link's target, whose directory a
    // watcher of the path does not see).
    std::function<void(const std::string& tmp)> beforeRename;
};

// Why a write failed.
struct DurableWriteFailure {
    Error error;
    // confirm() said no: the file was left alone.
    bool stopped = false;
    // The failure came while the content was being put in place: when not
    // stopped, the new content may be in place (a failed directory flush
    // after the rename), so what the caller knows of the file is stale.
    bool atPlacement = false;
};

class DurableFile {
public:
    // `env` is the system the placement's flushes, rename and swap go
    // through (tests make a step fail); it must outlive the object.
    // `spareKept` is how long a swapped-out file waits for the next write;
    // `start` starts the helper threads (tests make a start fail: the work
    // is then done on the caller's thread).
    DurableFile(std::string path, Env& env, std::chrono::milliseconds spareKept, ThreadStart start = {});
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    const std::string& path() const { return path_; }

    // Makes the pieces, in order, the file's whole content. On failure
    // nothing but the file (old or, see atPlacement, new) stays behind.
    std::expected<void, DurableWriteFailure> write(std::span<const std::string_view> pieces, Placement placement,
                                                   const DurableWriteHooks& hooks = {});

    // Removes, on the calling thread, the spare a swap kept and every
    // temporary file due for removal, so nothing but the file stays beside
    // it. Not alongside write(); writes may follow.
    void removeSpares();

private:
    std::expected<void, DurableWriteFailure> writeTo(const std::string& target,
                                                     std::span<const std::string_view> pieces, Placement placement,
                                                     const DurableWriteHooks& hooks, Fd& replaced);
    Result<FileReplacement> replacementOf(const std::string& target);

    const std::string path_;
    Env& env_;
    BackgroundClose closer_;  // closes the files our writes replaced
    SpareFile spare_;         // the old file a swap kept for the next write to write over
    bool tidied_ = false;     // leftovers of a killed process are gone (writer only)
};

}  // namespace util
