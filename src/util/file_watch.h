#pragma once
// Tells, without reading a file, whether it may have changed: inotify
// watches on the file's directory and on that directory's parent (so the
// directory itself being removed, renamed or recreated shows too). The
// kernel queues an event before the writer's write() or rename() returns,
// so draining the queue at the start of an operation sees every change
// made before it.
//
// Not thread-safe: the owner serialises every call, except nothingQueued().
#include <cstdint>
#include <optional>
#include <string>

namespace util {

class FileWatch {
public:
    // Sets the watches up as far as the paths exist. Reads nothing and
    // creates nothing on disk.
    explicit FileWatch(std::string filePath);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Reads the queued events without blocking and puts missing watches
    // back in place where the paths exist again.
    void drain();

    // True when no event waits in the kernel's queue. Safe beside the
    // owner's calls on any thread: events that a drain() elsewhere has
    // already taken are not seen here, so the caller must then look at
    // generation() under the owner's lock, which that drain holds until it
    // has counted them.
    bool nothingQueued() const;

    // True when every change of the file would show as an event: the
    // queue works and both directories are watched (or the file's
    // directory does not exist and its parent is watched).
    bool active() const;

    // Counts changes seen so far; a change of the file, of its directory
    // or a watch lost or set up anew moves it on. Renames announced with
    // expectRename() do not count.
    std::uint64_t generation() const { return generation_; }

    // Announces that the file at tmpPath (in the file's directory) is about
    // to be renamed over the file by the owner itself, or swapped with it
    // (the file's old content then moves to tmpPath in the same step).
    void expectRename(const std::string& tmpPath);

    // The generation at which the announced rename was seen, once it was
    // (for a swap, once both of its halves were, with nothing in between);
    // clears the announcement either way.
    std::optional<std::uint64_t> takeOwnRename();

private:
    void ensureWatches();
    void dropDirWatch();
    void dropParentWatch();
    void handle(int wd, std::uint32_t mask, std::uint32_t cookie, const char* name);
    void settleSwap();

    std::string dir_;
    std::string parent_;
    std::string dirBase_;   // the directory's name within parent_
    std::string fileBase_;  // the file's name within dir_
    int fd_ = -1;          // set once; stays open until destruction
    bool broken_ = false;  // the queue failed: nothing is trusted any more
    int dirWd_ = -1;
    int parentWd_ = -1;
    bool dirMissing_ = false;
    std::uint64_t generation_ = 0;

    std::string expectedTmp_;  // name of an announced temporary file
    std::uint32_t ownCookie_ = 0;
    bool ownCookieSet_ = false;
    std::optional<std::uint64_t> ownRename_;
    std::string swapTmp_;  // the announced name, once our rename was seen
    std::uint32_t swapCookie_ = 0;
    bool swapPending_ = false;  // the file moved away right after our rename
};

}  // namespace util
