#include "storage/customer_storage.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "storage/id_index.h"
#include "util/arrival.h"
#include "util/time.h"
#include "util/utf8.h"

namespace storage {

using models::Customer;

// One published state of the file, never changed once published. When
// `layoutKnown`, every entry carries its element and the file is exactly
// the store's layout of them ("[\n" + elements joined by ",\n" + "\n]", or
// "[]"), so a change writes new elements only for the records it touches;
// otherwise the file was laid out by another program and `read` holds it.
struct customerStorage::Snapshot {
    CustomerRecords records;
    bool layoutKnown = false;
    bool missing = false;  // there was no file
    // The file's text as read, when the snapshot was read from the file
    // (its entries may be views into it); null for a snapshot a save made.
    std::shared_ptr<const std::string> read;

    // Position of the first record with each identifier; made by the
    // committer before publishing, or by the first lookup of a snapshot
    // read from the file.
    mutable std::once_flag indexOnce;
    mutable IdIndex index;
    // The file's content in one piece, joined only when a comparison with
    // the file needs it.
    mutable std::once_flag joinedOnce;
    mutable std::string joined;

    const IdIndex& idIndex() const {
        std::call_once(indexOnce, [this] { index = IdIndex::of(records.entries()); });
        return index;
    }
    const StoredCustomerPtr* find(std::string_view id) const {
        auto position = idIndex().find(records.entries(), id);
        return position ? &records.entries()[*position] : nullptr;
    }
    std::string_view fileBytes() const;
};

// One queued change and, once its save is done, its outcome.
struct customerStorage::Change {
    enum class Kind { Create, Update, Delete, Import };
    explicit Change(Kind k) : kind(k) {}

    Kind kind;
    Customer customer;                       // Create
    std::string id;                          // Update, Delete
    models::UpdateCustomerRequest updates;   // Update
    std::vector<Customer> rows;              // Import

    // What one application made, kept for the next one when the batch is
    // rebuilt on a file edited during its save: identifiers and times
    // given, records encoded. A record that could not be written fails
    // its change on every application.
    StoredCustomerPtr entry;                 // Create
    std::vector<StoredCustomerPtr> made;     // Import: by row, once encoded
    std::optional<util::Error> ownFailure;   // Create, Import

    util::Status status;                     // every kind but Import
    ImportResult imported;                   // Import
    std::optional<ImportFailure> importFailure;
    bool held = false;  // its outcome rests on the batch's save
    bool done = false;

    // Forgets the outcome of an earlier application.
    void reset() {
        status = {};
        imported = {};
        importFailure.reset();
        held = false;
    }

    void fail(ImportFailure::Stage stage, const util::Error& error) {
        if (kind == Kind::Import) {
            importFailure = ImportFailure{stage, error};
        } else {
            status = std::unexpected(error);
        }
    }
};

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The duplicate keys of an import: each record's nine texts as its
// element writes them, a view into the element where it has one.
class TextsKeys {
public:
    void reserve(std::size_t n) { keys_.reserve(n); }
    bool contains(std::string_view key) const { return keys_.contains(key); }
    // Adds the entry's key; false when it was there already.
    bool insert(const StoredCustomer& entry) {
        std::string_view key = models::indentedTexts(entry.element());
        // An element written from text that was not valid UTF-8 holds
        // \ufffd where the text it reads back as holds U+FFFD itself.
        if (key.empty() || key.find("\\ufffd") != std::string_view::npos) {
            std::string& own = owned_.emplace_back();
            models::appendCustomerTextsIndented(own, entry.customer());
            key = own;
        }
        return keys_.insert(key).second;
    }
    void insert(std::string key) { keys_.insert(owned_.emplace_back(std::move(key))); }

private:
    std::unordered_set<std::string_view> keys_;
    std::deque<std::string> owned_;  // keys of records without a usable element; never moved
};

bool hasInvalidText(const Customer& c) {
    return std::any_of(models::kTextFields.begin(), models::kTextFields.end(),
                       [&](const models::TextField& f) { return !util::isValidUTF8(c.*f.member); });
}

// The nine texts as they will read back: each invalid byte becomes U+FFFD.
Customer repairedTexts(const Customer& c) {
    Customer r;
    for (const models::TextField& f : models::kTextFields) r.*f.member = util::toValidUTF8(c.*f.member);
    return r;
}

// The entry for a record about to be written.
util::Result<StoredCustomerPtr> makeEntry(const Customer& c) { return makeStoredCustomer(c); }

// The file's content in the store's layout, piece by piece; the pieces
// point into the entries.
std::vector<std::string_view> filePieces(const std::vector<StoredCustomerPtr>& entries) {
    if (entries.empty()) return {models::kFileEmpty};
    std::vector<std::string_view> pieces;
    pieces.reserve(entries.size() * 2 + 1);
    pieces.push_back(models::kFileOpen);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) pieces.push_back(models::kFileSeparator);
        pieces.push_back(entries[i]->element());
    }
    pieces.push_back(models::kFileClose);
    return pieces;
}

// Copies, not moves: a batch rebuilt on a file edited meanwhile applies
// the same updates again.
void applyUpdates(Customer& c, const models::UpdateCustomerRequest& u) {
    for (const models::TextField& f : models::kTextFields) {
        if (const auto& value = u.*f.update) c.*f.member = *value;
    }
}

// Positions, in order, of the rows whose nine texts match neither a record
// of `stored` nor an earlier new row, compared as they will read back
// (each invalid byte as U+FFFD). `make`, when given, makes the entry of
// each new row as it is found (or hands back the one an earlier
// application made), and its element then holds the key; when it makes
// none (null), the key is copied.
using MakeRowEntry = std::function<StoredCustomerPtr(std::size_t)>;
std::vector<std::size_t> newRows(const std::vector<StoredCustomerPtr>& stored, std::span<const Customer> rows,
                                 const MakeRowEntry* make) {
    TextsKeys seen;
    seen.reserve(stored.size() + rows.size());
    for (const StoredCustomerPtr& entry : stored) {
        if (entry) seen.insert(*entry);  // null: deleted earlier in the same save
    }
    std::vector<std::size_t> fresh;
    std::string key;  // reused
    for (std::size_t i = 0; i < rows.size(); ++i) {
        key.clear();
        // Rows that are valid already, nearly all of them, are compared as they are.
        if (hasInvalidText(rows[i])) {
            models::appendCustomerTextsIndented(key, repairedTexts(rows[i]));
        } else {
            models::appendCustomerTextsIndented(key, rows[i]);
        }
        if (seen.contains(key)) continue;
        if (StoredCustomerPtr entry = make ? (*make)(i) : nullptr) {
            seen.insert(*entry);
        } else {
            seen.insert(std::move(key));
            key = std::string();
        }
        fresh.push_back(i);
    }
    return fresh;
}

// A status that the watch can vouch for: a missing file, or a regular file
// with one name (a change made through another name of the same file would
// not show in our directory).
bool trustworthy(const util::FileStamp& stamp) {
    return stamp.kind == util::FileStamp::Kind::Missing ||
           (stamp.kind == util::FileStamp::Kind::Regular && stamp.links == 1);
}

// Numbers the stores, so a thread's kept snapshot names the store it is of.
std::atomic<std::uint64_t> storesMade{0};

}  // namespace

customerStorage::customerStorage(std::string path, StoreOptions options)
    : filePath(std::move(path)),
      options_(std::move(options)),
      id_(++storesMade),
      closer_(options_.startThread),
      spare_(options_.spareKept, options_.startThread),
      watch_(options_.watchFile ? std::make_unique<util::FileWatch>(filePath) : nullptr) {}

customerStorage::~customerStorage() = default;

std::shared_ptr<CustomerStorage> NewCustomerStorage(std::string filePath, StoreOptions options) {
    return std::make_shared<customerStorage>(std::move(filePath), std::move(options));
}

// ---- Reading -------------------------------------------------------------

// The published snapshot when the watch and the file's status vouch that
// the file is still what it holds; otherwise the file is read.
util::Result<customerStorage::SnapshotPtr> customerStorage::current() {
    if (watch_) {
        // The last snapshot this thread vouched for, and the check that did.
        // A request taken in before that check began is served by it as by
        // a check of its own: the check saw every change made before then.
        struct LastCheck {
            std::uint64_t store = 0;
            std::uint64_t number = 0;
            SnapshotPtr snapshot;
        };
        // Kept only by threads that serve requests with a known arrival (the
        // I/O threads), so no other thread holds on to an old snapshot.
        static thread_local LastCheck last;
        const std::uint64_t arrived = util::servedArrival();
        if (last.store == id_ && last.number > arrived) return last.snapshot;
        const std::uint64_t check = util::beginCheck();

        SnapshotPtr snapshot;
        util::FileStamp stamp;
        bool vouched = false;
        bool ownRename = false;
        // Looked at before the lock, so that readers on other threads do not
        // queue behind this system call. An event another thread's drain
        // took already is counted before that drain lets go of the lock.
        const bool quiet = watch_->nothingQueued();
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            if (!quiet) watch_->drain();
            vouched = checked_ && snapshot_ && watch_->active() && checkedGeneration_ == watch_->generation();
            if (vouched) {
                snapshot = snapshot_;
                stamp = stamp_;
                ownRename = ownRenamePending_;
            }
        }
        // While our own save renames its file in place, the file's status
        // changes under us but nothing else happened to it.
        if (vouched && (ownRename || util::stampOf(filePath) == stamp)) {
            if (arrived != util::kArrivedNow) last = LastCheck{id_, check, snapshot};
            return snapshot;
        }
    }
    return reload();
}

util::Result<customerStorage::SnapshotPtr> customerStorage::reload() {
    auto base = reloadBase();
    if (!base) return std::unexpected(base.error());
    return std::move(base->snapshot);
}

// The file as it is now, and what vouches for it: the file's status taken
// before it was read, and the watch's generation at that moment.
util::Result<customerStorage::Base> customerStorage::reloadBase() {
    std::lock_guard<std::mutex> reloading(reloadMutex_);
    SnapshotPtr known;
    util::FileStamp knownStamp;
    std::optional<std::uint64_t> generation;
    bool vouched = false;
    std::uint64_t publishedBefore = 0;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (watch_) {
            watch_->drain();
            if (watch_->active()) generation = watch_->generation();
        }
        known = snapshot_;
        knownStamp = stamp_;
        vouched = checked_ && generation && checkedGeneration_ == *generation;
        publishedBefore = publishCount_;
    }
    // Taken before the read: a change after this point is an event after
    // the drain above, and makes the next operation read again.
    const util::FileStamp stamp = util::stampOf(filePath);
    if (vouched && known && stamp == knownStamp) return Base{known, stamp, generation};  // another caller read it meanwhile

    auto loaded = readFromFile(known);
    if (!loaded) return std::unexpected(loaded.error());
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        // A save published meanwhile is newer than what we read.
        if (publishCount_ == publishedBefore) {
            snapshot_ = *loaded;
            stamp_ = stamp;
            checked_ = generation.has_value() && trustworthy(stamp);
            checkedGeneration_ = generation.value_or(0);
            ++publishCount_;
        }
    }
    return Base{std::move(*loaded), stamp, generation};
}

// Today's content of the file: `known` itself when the bytes are the same.
// Failures are not kept: the next operation reads the file again.
util::Result<customerStorage::SnapshotPtr> customerStorage::readFromFile(const SnapshotPtr& known) {
    if (util::isMissing(filePath)) {
        auto empty = std::make_shared<Snapshot>();
        empty->layoutKnown = true;
        empty->missing = true;
        return empty;
    }
    auto content = std::make_shared<std::string>();
    if (known && !known->missing) {
        auto changed = util::readFileIfChanged(filePath, known->fileBytes(), *content);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return known;
    } else {
        auto read = util::readFile(filePath);
        if (!read) return std::unexpected(read.error());
        *content = std::move(*read);
    }
    auto loaded = loadRecords(content);
    if (!loaded) return std::unexpected(loaded.error());
    auto fresh = std::make_shared<Snapshot>();
    fresh->records = CustomerRecords(std::move(loaded->entries));
    fresh->layoutKnown = loaded->layoutKnown;
    fresh->read = std::move(content);
    return fresh;
}

std::string_view customerStorage::Snapshot::fileBytes() const {
    if (read) return *read;
    std::call_once(joinedOnce, [this] {
        const auto pieces = filePieces(records.entries());
        std::size_t size = 0;
        for (std::string_view piece : pieces) size += piece.size();
        joined.reserve(size);
        for (std::string_view piece : pieces) joined.append(piece);
    });
    return joined;
}

util::Result<CustomerList> customerStorage::GetAllCustomers() {
    auto snapshot = current();
    if (!snapshot) return std::unexpected(snapshot.error());
    // Shares the snapshot's ownership: the records live as long as the list.
    const CustomerRecords* records = &(*snapshot)->records;
    return CustomerList(std::move(*snapshot), records);
}

util::Result<std::optional<Customer>> customerStorage::GetCustomerByID(const std::string& id) {
    auto found = FindCustomer(id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<Customer>();
    return std::optional<Customer>((*found)->customer());
}

util::Result<StoredCustomerPtr> customerStorage::FindCustomer(const std::string& id) {
    auto snapshot = current();
    if (!snapshot) return std::unexpected(snapshot.error());
    const StoredCustomerPtr* found = (*snapshot)->find(id);
    return found ? *found : StoredCustomerPtr();
}

// ---- Changing ------------------------------------------------------------

util::Status customerStorage::CreateCustomer(Customer customer) {
    if (customer.ID.empty()) customer.ID = generateUUID();
    if (customer.CreatedAt.isZero()) customer.CreatedAt = util::now();
    Change change(Change::Kind::Create);
    change.customer = std::move(customer);
    submit(change);
    return change.status;
}

util::Status customerStorage::UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) {
    Change change(Change::Kind::Update);
    change.id = id;
    change.updates = std::move(updates);
    submit(change);
    return change.status;
}

util::Status customerStorage::DeleteCustomer(const std::string& id) {
    Change change(Change::Kind::Delete);
    change.id = id;
    submit(change);
    return change.status;
}

std::expected<ImportResult, ImportFailure> customerStorage::ImportCustomers(std::vector<Customer> rows) {
    const std::size_t count = rows.size();
    std::expected<ImportResult, ImportFailure> result;
    {
        Change change(Change::Kind::Import);
        change.rows = std::move(rows);
        submit(change);
        if (change.importFailure) {
            result = std::unexpected(std::move(*change.importFailure));
        } else {
            result = change.imported;
        }
    }
    // The rows were many small blocks, now free among the records kept:
    // hand the whole free pages back instead of holding them idle.
    constexpr std::size_t kManyRows = 10000;
    if (count >= kManyRows) malloc_trim(0);
    return result;
}

util::Result<ImportResult> CustomerStorage::PreviewImport(std::span<const Customer> rows) {
    auto all = GetAllCustomers();
    if (!all) return std::unexpected(all.error());
    ImportResult result;
    const auto fresh = newRows((*all)->entries(), rows, nullptr);
    result.imported = static_cast<std::int64_t>(fresh.size());
    result.duplicates = static_cast<std::int64_t>(rows.size() - fresh.size());
    return result;
}

// Queues the change and returns once a committer has decided it. The first
// caller that finds no committer at work becomes one: it takes every queued
// change, commits them together and wakes their callers; meanwhile new
// changes queue up for the next committer.
void customerStorage::submit(Change& change) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    queue_.push_back(&change);
    // The gathering committer wakes once, when its save is full.
    if (gathering_ && queue_.size() >= expectedCallers_) arrivalCv_.notify_one();
    while (!change.done) {
        if (committing_) {
            doneCv_.wait(lock);
            continue;
        }
        committing_ = true;
        // Callers answered by the last save come back one by one. Waiting a
        // moment for them keeps every caller in one save, instead of two
        // halves taking turns, each waiting out the other's save.
        if (queue_.size() < expectedCallers_ && options_.gatherWait.count() > 0) {
            gathering_ = true;
            arrivalCv_.wait_for(lock, options_.gatherWait, [&] { return queue_.size() >= expectedCallers_; });
            gathering_ = false;
        }
        std::vector<Change*> batch;
        batch.swap(queue_);
        // More than one caller at work, or a save a moment ago: another save
        // is likely to follow soon.
        const bool busy = batch.size() > 1 || expectedCallers_ > 1 ||
                          std::chrono::steady_clock::now() - lastSave_ < options_.spareKept;
        lock.unlock();
        util::Fd replaced;
        commit(batch, busy, replaced);
        // Freeing the replaced file's blocks takes a while: not on the way
        // of this caller, who is likely awaited by the next save. Nothing
        // here may throw: the callers of this batch and of every later one
        // wait for the lines below.
        closer_.close(std::move(replaced));
        lastSave_ = std::chrono::steady_clock::now();
        lock.lock();
        // The callers of this save come back; those queued meanwhile wait.
        expectedCallers_ = batch.size() + queue_.size();
        for (Change* c : batch) c->done = true;
        committing_ = false;
        doneCv_.notify_all();
    }
}

std::size_t customerStorage::queuedChanges() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
}

bool customerStorage::finishSaves(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (!doneCv_.wait_until(lock, deadline, [&] { return !committing_ && queue_.empty(); })) return false;
    // Holding the committer's place: no save takes the spare meanwhile.
    committing_ = true;
    lock.unlock();
    spare_.removeAll();
    lock.lock();
    committing_ = false;
    doneCv_.notify_all();
    return true;
}

void customerStorage::commit(std::vector<Change*>& batch, bool busy, util::Fd& replaced) noexcept {
    try {
        commitBatch(batch, busy, replaced);
    } catch (const std::exception& e) {
        distrustSnapshot();
        const util::Error error{e.what()};
        for (Change* c : batch) c->fail(ImportFailure::Stage::Save, error);
    } catch (...) {
        distrustSnapshot();
        const util::Error error{"unknown failure"};
        for (Change* c : batch) c->fail(ImportFailure::Stage::Save, error);
    }
}

// After a failure the save may or may not have replaced the file: the
// snapshot is no longer vouched for, and the next operation reads the file.
void customerStorage::distrustSnapshot() noexcept {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (watch_) (void)watch_->takeOwnRename();
    ownRenamePending_ = false;
    checked_ = false;
}

// Applies the batch to the file as it is and saves the result. Another
// program may edit the file while the save is under way; the save then
// stops short of replacing it, and the batch is applied again, to the
// file as it is now. An editor that never lets the file be for as long as
// a save takes fails the batch instead.
void customerStorage::commitBatch(std::vector<Change*>& batch, bool busy, util::Fd& replaced) {
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        // The base is checked afresh: the file may have been edited from outside.
        const auto base = reloadBase();
        if (attemptBatch(batch, base, busy, replaced) == Attempt::Done) return;
        if (attempt == kAttempts) {
            const util::Error error = util::fsError("write", filePath, EBUSY);
            for (Change* c : batch) {
                if (c->held) c->fail(ImportFailure::Stage::Save, error);
            }
            return;
        }
    }
}

customerStorage::Attempt customerStorage::attemptBatch(std::vector<Change*>& batch, const util::Result<Base>& found,
                                                       bool busy, util::Fd& replaced) {
    const util::Result<SnapshotPtr> base =
        found ? util::Result<SnapshotPtr>(found->snapshot) : std::unexpected(found.error());
    // The next document, made on the first change that needs it: the base's
    // entries, shared, with new ones for the records this batch touches. A
    // record deleted here leaves a null until the save, so every position
    // of the base stays where it was.
    std::optional<std::vector<StoredCustomerPtr>> work;
    bool layoutKnown = false;
    bool deleted = false;
    bool dirty = false;  // work differs from the file
    const std::size_t baseCount = base ? (*base)->records.size() : 0;

    auto entries = [&]() -> const std::vector<StoredCustomerPtr>& {
        return work ? *work : (*base)->records.entries();
    };
    // The document to change, in the store's layout (the records of a file
    // laid out by someone else get their elements now).
    auto writable = [&]() -> util::Status {
        if (!work) {
            work = (*base)->records.entries();
            layoutKnown = (*base)->layoutKnown;
        }
        if (layoutKnown) return {};
        std::vector<StoredCustomerPtr> encoded;
        encoded.reserve(work->size());
        for (const StoredCustomerPtr& entry : *work) {
            auto made = makeEntry(entry->customer());
            if (!made) return std::unexpected(made.error());
            encoded.push_back(std::move(*made));
        }
        *work = std::move(encoded);
        layoutKnown = true;
        return {};
    };
    // Position of the first live record with this identifier. Identifiers
    // never change, so the base's index answers for the base's records
    // unless that one was deleted here; records added here come last.
    auto positionOf = [&](const std::string& id) -> std::optional<std::size_t> {
        const Snapshot& b = **base;
        auto found = b.idIndex().find(b.records.entries(), id);
        if (!work) return found;
        std::size_t from = baseCount;
        if (found) {
            if ((*work)[*found]) return found;
            from = *found + 1;
        }
        for (std::size_t i = from; i < work->size(); ++i) {
            if ((*work)[i] && (*work)[i]->id() == id) return i;
        }
        return std::nullopt;
    };

    for (Change* c : batch) {
        c->reset();
        // Changes after the first real one rest on the save too: what they
        // saw includes changes that are not on disk yet.
        c->held = dirty;
        if (!base) {
            c->fail(ImportFailure::Stage::Load, base.error());
            continue;
        }
        switch (c->kind) {
            case Change::Kind::Create: {
                if (auto st = writable(); !st) {
                    c->status = st;
                    break;
                }
                if (!c->entry && !c->ownFailure) {
                    auto made = makeEntry(c->customer);
                    if (made) {
                        c->entry = std::move(*made);
                    } else {
                        c->ownFailure = made.error();
                    }
                }
                if (c->ownFailure) {
                    c->status = std::unexpected(*c->ownFailure);
                    break;
                }
                work->push_back(c->entry);
                dirty = c->held = true;
                break;
            }
            case Change::Kind::Update: {
                const auto target = positionOf(c->id);
                if (!target) break;  // nothing to change, nothing to write
                if (auto st = writable(); !st) {
                    c->status = st;
                    break;
                }
                Customer changed = (*work)[*target]->customer();
                applyUpdates(changed, c->updates);
                auto made = makeEntry(std::move(changed));
                if (!made) {
                    c->status = std::unexpected(made.error());
                    break;
                }
                (*work)[*target] = std::move(*made);
                dirty = c->held = true;
                break;
            }
            case Change::Kind::Delete: {
                const auto target = positionOf(c->id);
                if (!target) break;
                if (auto st = writable(); !st) {
                    c->status = st;
                    break;
                }
                (*work)[*target] = nullptr;
                deleted = dirty = c->held = true;
                break;
            }
            case Change::Kind::Import: {
                c->made.resize(c->rows.size());
                // Each new row gets its entry as it is found: its element
                // then holds its key. A record that cannot be written fails
                // the import, which stores none of them.
                ElementWriter writer;
                const MakeRowEntry make = [c, &writer](std::size_t i) -> StoredCustomerPtr {
                    StoredCustomerPtr& entry = c->made[i];
                    if (entry || c->ownFailure) return entry;
                    Customer& row = c->rows[i];
                    if (row.ID.empty()) row.ID = generateUUID();
                    if (row.CreatedAt.isZero()) row.CreatedAt = util::now();
                    auto made = writer.make(row);
                    if (!made) {
                        c->ownFailure = made.error();
                        return nullptr;
                    }
                    entry = std::move(*made);
                    return entry;
                };
                const std::vector<std::size_t> fresh = newRows(entries(), c->rows, &make);
                c->imported.duplicates = static_cast<std::int64_t>(c->rows.size() - fresh.size());
                if (fresh.empty()) break;
                util::Status st = writable();
                if (st && c->ownFailure) st = std::unexpected(*c->ownFailure);
                // All rows or none: they join the document only once every
                // one of them is encoded.
                std::vector<StoredCustomerPtr> added;
                added.reserve(fresh.size());
                for (std::size_t k = 0; st && k < fresh.size(); ++k) added.push_back(c->made[fresh[k]]);
                if (!st) {
                    c->importFailure = ImportFailure{ImportFailure::Stage::Save, st.error()};
                    break;
                }
                c->imported.imported = static_cast<std::int64_t>(added.size());
                work->insert(work->end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
                dirty = c->held = true;
                break;
            }
        }
    }
    if (!dirty) return Attempt::Done;

    if (deleted) std::erase(*work, nullptr);
    auto next = std::make_shared<Snapshot>();
    next->records = CustomerRecords(std::move(*work));
    next->layoutKnown = true;
    bool fileChanged = false;
    if (auto st = save(filePieces(next->records.entries()), *found, busy, replaced, fileChanged); !st) {
        if (fileChanged) return Attempt::FileChanged;
        for (Change* c : batch) {
            if (c->held) c->fail(ImportFailure::Stage::Save, st.error());
        }
        return Attempt::Done;
    }
    // The index goes with the snapshot, so no reader has to build it: the
    // base's, extended by the records added here, when no position moved
    // (identifiers never change).
    std::call_once(next->indexOnce, [&] {
        if (deleted) {
            next->index = IdIndex::of(next->records.entries());
        } else {
            next->index = (*base)->idIndex();
            next->index.addFrom(next->records.entries(), baseCount);
        }
    });

    std::lock_guard<std::mutex> guard(stateMutex_);
    bool seenOwnRename = false;
    std::uint64_t generation = 0;
    if (watch_) {
        watch_->drain();
        const auto own = watch_->takeOwnRename();
        seenOwnRename = own.has_value() && watch_->active();
        generation = own.value_or(0);
    }
    ownRenamePending_ = false;
    // Anything seen after our rename has moved the generation past the one
    // recorded, so the next operation reads the file again.
    snapshot_ = std::move(next);
    stamp_ = util::stampOf(filePath);
    checked_ = seenOwnRename && trustworthy(stamp_);
    checkedGeneration_ = generation;
    ++publishCount_;
    return Attempt::Done;
}

// Writes the document: the directory first (flushed into its parent when
// it had to be made), then the file through a temporary file and a rename.
// A data file that is a symbolic link stays one: the link's target is
// replaced, through a temporary file beside the target.
//
// While saves follow each other closely (`busy`), the new file is swapped
// with the old one instead of renamed over it, and the next save writes
// over the old one where it differs (after a batch of creations, only its
// end): no blocks are freed and allocated anew, and unchanged bytes are
// neither written nor flushed again. Who opened the old file while it was
// the data file keeps reading it whole: a spare open anywhere is not reused.
//
// Just before the rename, the file must still be the one the document was
// made from; when another program changed it meanwhile, nothing is
// replaced and `fileChanged` is set.
util::Status customerStorage::save(std::span<const std::string_view> pieces, const Base& base, bool busy,
                                   util::Fd& replaced, bool& fileChanged) {
    std::vector<std::string> created;
    if (auto st = util::makeDirAll(util::dirName(filePath), kDirMode, &created); !st) return st;
    for (const std::string& dir : created) {
        if (auto st = util::syncDirectory(util::dirName(dir), "mkdir", dir); !st) return st;
    }
    if (watch_ && !created.empty()) {
        // Watch the new directory before our file lands in it.
        std::lock_guard<std::mutex> guard(stateMutex_);
        watch_->drain();
    }
    const auto target = util::finalTarget(filePath);
    if (!target) return std::unexpected(target.error());
    // The watch sees the link's directory, not the target's: our rename
    // there is nothing it could tell apart.
    const bool throughLink = *target != filePath;
    util::ReplaceHooks hooks;
    hooks.ops = &options_.fileOps;
    hooks.replaced = &replaced;
    hooks.confirm = [&] {
        fileChanged = !unchangedSince(base, *target, throughLink);
        return !fileChanged;
    };
    if (watch_ && !throughLink) {
        hooks.beforeRename = [this](const std::string& tmp) {
            std::lock_guard<std::mutex> guard(stateMutex_);
            watch_->expectRename(tmp);
            ownRenamePending_ = true;
        };
    }
    if (!tidied_) {
        // What a killed process left beside the file goes, once, on the way.
        tidied_ = true;
        for (std::string& left : util::leftTemporaries(*target)) spare_.remove(std::move(left));
    }
    util::Result<util::FileReplacement> file = std::unexpected(util::Error{});
    if (std::string spare = spare_.take(); !spare.empty()) {
        // A spare left beside an earlier target (the link was pointed
        // elsewhere since) is of no use here.
        std::optional<util::FileReplacement> reused;
        if (spare.starts_with(*target + ".")) reused = util::FileReplacement::reuse(*target, spare);
        if (reused) {
            file = std::move(*reused);
        } else {
            spare_.remove(std::move(spare));
        }
    }
    if (!file) file = util::FileReplacement::begin(*target, kFileMode);
    if (!file) return std::unexpected(file.error());
    if (auto st = file->write(pieces); !st) return st;
    std::string swappedOut;
    if (busy) hooks.spare = &swappedOut;
    auto st = file->commit(hooks);
    if (!st) {
        // The rename may have happened (a failed directory sync).
        distrustSnapshot();
        spare_.remove(std::move(swappedOut));
        return st;
    }
    if (!swappedOut.empty()) spare_.keep(std::move(swappedOut));
    return st;
}

// Whether the file is still what `base` shows: the watch saw nothing of it
// and its status is the same, or, when those cannot vouch, its bytes are.
bool customerStorage::unchangedSince(const Base& base, const std::string& target, bool throughLink) {
    if (watch_ && !throughLink && base.generation && trustworthy(base.stamp)) {
        std::lock_guard<std::mutex> guard(stateMutex_);
        watch_->drain();
        if (watch_->active() && watch_->generation() == *base.generation && util::stampOf(filePath) == base.stamp) {
            return true;
        }
    }
    if (base.snapshot->missing) return util::isMissing(target);
    std::string differing;
    auto changed = util::readFileIfChanged(target, base.snapshot->fileBytes(), differing);
    return changed && !*changed;
}

}  // namespace storage
