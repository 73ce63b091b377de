#include "storage/document_cache.h"

#include <atomic>
#include <utility>

#include "util/arrival.h"
#include "util/file_read.h"
#include "util/paths.h"

namespace storage {

namespace {

// Numbers the caches, so a thread's kept document names the cache it is of.
std::atomic<std::uint64_t> cachesMade{0};

}  // namespace

DocumentCache::DocumentCache(std::string path, bool watch)
    : path_(std::move(path)),
      id_(++cachesMade),
      watched_(watch ? std::make_unique<util::WatchedFile>(path_) : nullptr) {}

// The published document when the watch and the file's status vouch that
// the file is still what it holds; otherwise the file is read.
util::Result<DocumentPtr> DocumentCache::current(ReadContext context) {
    if (watched_) {
        // The last document this thread vouched for, and the check that did.
        // A request taken in before that check began is served by it as by
        // a check of its own: the check saw every change made before then.
        struct LastCheck {
            std::uint64_t store = 0;
            std::uint64_t number = 0;
            DocumentPtr document;
        };
        // Kept only by threads that read for requests with a known arrival
        // (the I/O threads), so no other thread holds on to an old document.
        static thread_local LastCheck last;
        const std::uint64_t arrived = context.arrival;
        if (last.store == id_ && last.number > arrived) return last.document;
        const std::uint64_t check = util::beginCheck();

        DocumentPtr document;
        util::FileStamp stamp;
        bool vouched = false;
        bool ownRename = false;
        // Looked at before the lock, so that readers on other threads do not
        // queue behind this system call. An event another thread's drain
        // took already is counted before that drain lets go of the lock.
        const bool quiet = watched_->nothingQueued();
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            if (!quiet) watched_->drain();
            vouched = checked_ && document_ && watched_->generation() == checkedGeneration_;
            if (vouched) {
                document = document_;
                stamp = stamp_;
                ownRename = watched_->ownRenamePending();
            }
        }
        // While our own save renames its file in place, the file's status
        // changes under us but nothing else happened to it.
        if (vouched && (ownRename || watched_->stamp() == stamp)) {
            if (arrived != util::kArrivedNow) last = LastCheck{id_, check, document};
            return document;
        }
    }
    auto base = reload();
    if (!base) return std::unexpected(base.error());
    return std::move(base->document);
}

// The file as it is now, and what vouches for it: the file's status taken
// before it was read, and the watch's generation at that moment.
util::Result<DocumentCache::Base> DocumentCache::reload() {
    std::lock_guard<std::mutex> reloading(reloadMutex_);
    DocumentPtr known;
    util::FileStamp knownStamp;
    std::optional<std::uint64_t> generation;
    bool vouched = false;
    std::uint64_t publishedBefore = 0;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (watched_) {
            watched_->drain();
            generation = watched_->generation();
        }
        known = document_;
        knownStamp = stamp_;
        vouched = checked_ && generation && checkedGeneration_ == *generation;
        publishedBefore = publishCount_;
    }
    // Taken before the read: a change after this point is an event after
    // the drain above, and makes the next operation read again.
    const util::FileStamp stamp = util::stampOf(path_);
    if (vouched && known && stamp == knownStamp) return Base{known, stamp, generation};  // another caller read it meanwhile

    auto loaded = readFromFile(known);
    if (!loaded) return std::unexpected(loaded.error());
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        // A save published meanwhile is newer than what we read.
        if (publishCount_ == publishedBefore) {
            document_ = *loaded;
            stamp_ = stamp;
            checked_ = generation.has_value() && util::WatchedFile::trustworthy(stamp);
            checkedGeneration_ = generation.value_or(0);
            ++publishCount_;
        }
    }
    return Base{std::move(*loaded), stamp, generation};
}

// Today's content of the file: `known` itself when the bytes are the same.
// Failures are not kept: the next operation reads the file again.
util::Result<DocumentPtr> DocumentCache::readFromFile(const DocumentPtr& known) {
    if (util::isMissing(path_)) return Document::ofMissingFile();
    std::string content;
    if (known && !known->missing()) {
        auto changed = util::readFileIfChanged(path_, known->fileText(), content);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return known;
    } else {
        auto read = util::readFile(path_);
        if (!read) return std::unexpected(read.error());
        content = std::move(*read);
    }
    return Document::ofFileText(std::move(content));
}

void DocumentCache::distrust() noexcept {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (watched_) watched_->forgetOwnRename();
    checked_ = false;
}

void DocumentCache::publish(DocumentPtr next) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    std::optional<std::uint64_t> generation;
    if (watched_) generation = watched_->settleOwnRename();
    // Anything seen after our rename has moved the generation past the one
    // recorded, so the next operation reads the file again.
    document_ = std::move(next);
    stamp_ = util::stampOf(path_);
    checked_ = generation.has_value() && util::WatchedFile::trustworthy(stamp_);
    checkedGeneration_ = generation.value_or(0);
    ++publishCount_;
}

util::DurableWriteHooks DocumentCache::saveHooks(const Base& base) {
    util::DurableWriteHooks hooks;
    if (watched_) {
        // Watch a directory made on the way before our file lands in it.
        hooks.directoriesMade = [this] {
            std::lock_guard<std::mutex> guard(stateMutex_);
            watched_->drain();
        };
        hooks.beforeRename = [this](const std::string& tmp) {
            std::lock_guard<std::mutex> guard(stateMutex_);
            watched_->expectOwnRename(tmp);
        };
    }
    hooks.confirm = [this, &base](const std::string& target) { return unchangedSince(base, target); };
    return hooks;
}

// Whether the file is still what `base` shows: the watch saw nothing of it
// and its status is the same, or, when those cannot vouch (also for a
// link's target, which the watch does not see), its bytes are.
bool DocumentCache::unchangedSince(const Base& base, const std::string& target) {
    const bool throughLink = target != path_;
    if (watched_ && !throughLink && base.generation && util::WatchedFile::trustworthy(base.stamp)) {
        std::lock_guard<std::mutex> guard(stateMutex_);
        watched_->drain();
        if (watched_->generation() == base.generation && watched_->stamp() == base.stamp) return true;
    }
    if (base.document->missing()) return util::isMissing(target);
    std::string differing;
    auto changed = util::readFileIfChanged(target, base.document->fileText(), differing);
    return changed && !*changed;
}

}  // namespace storage
