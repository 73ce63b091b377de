#pragma once
// Whether a file may have changed since it was last looked at, without
// reading it: inotify events on its directory (FileWatch), counted as a
// generation, and the file's status (FileStamp). The owner's own renames
// of the file are told apart from everyone else's changes, so that a save
// does not make its own reader distrust what it just published.
//
// Not thread-safe: the owner serialises every call (it keeps the watch
// under the same lock as what the watch vouches for), except
// nothingQueued() and stamp(), which may be called on any thread at any
// time. Reads nothing and creates nothing on disk; failures of the watch
// are no errors but make it inactive, and then it vouches for nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "util/file_stamp.h"
#include "util/file_watch.h"

namespace util {

class WatchedFile {
public:
    explicit WatchedFile(std::string path) : path_(std::move(path)), watch_(path_) {}

    const std::string& path() const { return path_; }

    // The file's status now (a symbolic link is not followed).
    FileStamp stamp() const { return stampOf(path_); }

    // Whether a status can be vouched for by the watch: a missing file, or
    // a regular file with one name (a change made through another name of
    // the same file would not show in the file's directory).
    static bool trustworthy(const FileStamp& stamp) {
        return stamp.kind == FileStamp::Kind::Missing ||
               (stamp.kind == FileStamp::Kind::Regular && stamp.links == 1);
    }

    // True when no event waits in the kernel's queue (see
    // FileWatch::nothingQueued: the owner must still look at generation()).
    bool nothingQueued() const { return watch_.nothingQueued(); }

    // Takes in the queued events.
    void drain() { watch_.drain(); }

    // The count of changes seen so far, when the watch sees every change;
    // nullopt when it cannot vouch for anything.
    std::optional<std::uint64_t> generation() const {
        if (!watch_.active()) return std::nullopt;
        return watch_.generation();
    }

    // Announces that the owner is about to rename the temporary file at
    // tmpPath over the file (or swap the two): until settled, the file's
    // status changes without anything else having happened to it.
    void expectOwnRename(const std::string& tmpPath) {
        watch_.expectRename(tmpPath);
        ownRenamePending_ = true;
    }
    bool ownRenamePending() const { return ownRenamePending_; }

    // Ends the announced rename, once the owner's save is over: the
    // generation at which it was seen, when the watch saw it and sees every
    // change; nullopt otherwise (then nothing is vouched for). Anything seen
    // after the rename has moved the generation past the one returned.
    std::optional<std::uint64_t> settleOwnRename() {
        watch_.drain();
        const auto own = watch_.takeOwnRename();
        ownRenamePending_ = false;
        if (!own || !watch_.active()) return std::nullopt;
        return own;
    }

    // Forgets an announced rename (the save failed).
    void forgetOwnRename() {
        (void)watch_.takeOwnRename();
        ownRenamePending_ = false;
    }

private:
    const std::string path_;
    FileWatch watch_;
    bool ownRenamePending_ = false;  // our own save is renaming its file in place
};

}  // namespace util
