#pragma once
// The document a file store answers from, and whether the data file is
// still what it holds: watched through inotify and checked by its status
// (a WatchedFile), or, without a working watch, read and compared byte for
// byte on every call. Reads that arrived before a check this thread began
// share that check (see ReadContext).
//
// Thread-safety: every member may be called from any thread at any time.
// One lock guards the published state and the watch, held only for short
// steps and never across a file's I/O; a second lock lets one reload of the
// file run at a time. Lifetime: documents handed out are shared and stay
// valid as long as they are held. Errors: a read of the file fails with
// "open <path>: ...", "read <path>: ..." or the decoder's message; a
// missing file is an empty document. Failures are not kept: the next call
// reads the file again.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "storage/customer_storage.h"
#include "storage/document.h"
#include "util/durable_file.h"
#include "util/file_stamp.h"
#include "util/watched_file.h"

namespace storage {

class DocumentCache {
public:
    // A document and what the file was like when it was read.
    struct Base {
        DocumentPtr document;
        util::FileStamp stamp;                    // taken before the file was read
        std::optional<std::uint64_t> generation;  // the watch's, when it was active
    };

    // `watch`: learn of changes from inotify events and the file's status
    // instead of reading the file whole on every call.
    DocumentCache(std::string path, bool watch);

    // The document the file holds now: the published one while the watch
    // and the file's status vouch for it, otherwise the file as read.
    util::Result<DocumentPtr> current(ReadContext context);

    // The file as it is now, and what vouches for it; the base a save
    // applies its changes to. Publishes what it read unless a save
    // published meanwhile.
    util::Result<Base> reload();

    // What the file's save must do for this cache: watch directories it
    // makes, announce its own rename, and before putting the new file in
    // place, confirm that the file is still what `base` shows. The hooks
    // refer to `base`, which must outlive them.
    util::DurableWriteHooks saveHooks(const Base& base);

    // Makes a saved document the published one.
    void publish(DocumentPtr next);

    // After a failed save that may have replaced the file: the published
    // document is no longer vouched for.
    void distrust() noexcept;

private:
    util::Result<DocumentPtr> readFromFile(const DocumentPtr& known);
    bool unchangedSince(const Base& base, const std::string& target);

    const std::string path_;
    const std::uint64_t id_;  // tells this cache's documents from others' in a thread's memory

    std::mutex stateMutex_;                       // guards the members up to reloadMutex_
    std::unique_ptr<util::WatchedFile> watched_;  // guarded by stateMutex_; null when not watching
    DocumentPtr document_;                        // guarded by stateMutex_: the published document
    util::FileStamp stamp_;                       // guarded by stateMutex_: the file's status when it was taken
    std::uint64_t checkedGeneration_ = 0;         // guarded by stateMutex_
    bool checked_ = false;                        // guarded by stateMutex_: stamp_ and generation vouch for it
    std::uint64_t publishCount_ = 0;              // guarded by stateMutex_

    std::mutex reloadMutex_;  // one reload of the file at a time; guards nothing else
};

}  // namespace storage
