#include "storage/customer_storage.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "util/time.h"
#include "util/utf8.h"

namespace storage {

using models::Customer;

// One published state of the file, never changed once published. `bytes`
// is the file's exact content; when `layoutKnown`, the bytes are in the
// store's own layout ("[\n" + elements joined by ",\n" + "\n]") and starts[i]
// is where element i begins, so a change can splice one element instead of
// encoding every record again.
struct customerStorage::Snapshot {
    std::string bytes;
    std::vector<std::size_t> starts;
    bool layoutKnown = false;
    // Allocated as a mutable vector so that a committer holding the last
    // reference may take it over.
    std::shared_ptr<const std::vector<Customer>> records;

    // Position of the first record with each identifier, built by the first
    // lookup that needs it.
    mutable std::once_flag indexOnce;
    mutable std::unordered_map<std::string_view, std::size_t> firstById;

    const Customer* find(const std::string& id) const {
        std::call_once(indexOnce, [this] {
            firstById.reserve(records->size());
            for (std::size_t i = 0; i < records->size(); ++i) firstById.emplace((*records)[i].ID, i);
        });
        auto it = firstById.find(id);
        return it == firstById.end() ? nullptr : &(*records)[it->second];
    }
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

    util::Status status;                     // every kind but Import
    ImportResult imported;                   // Import
    std::optional<ImportFailure> importFailure;
    bool held = false;  // its outcome rests on the batch's save
    bool done = false;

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
constexpr std::size_t kSlack = 64 * 1024;
// Larger documents are not kept twice: their memory matters more than the
// time a fresh copy takes beside their save.
constexpr std::size_t kSpareLimit = 32 * 1024 * 1024;

// The duplicate key of an import: the nine texts.
struct TextsHash {
    std::size_t operator()(const Customer* c) const { return models::hashTexts(*c); }
};
struct TextsEqual {
    bool operator()(const Customer* a, const Customer* b) const { return models::sameTexts(*a, *b); }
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

// The records exactly as a later read of the file will give them (texts
// that are not valid UTF-8 and times come back in their written forms):
// decodes elements laid out in bytes[from, to).
util::Result<std::vector<Customer>> decodeElements(std::string_view bytes, std::size_t from, std::size_t to) {
    std::string document;
    document.reserve(to - from + 2);
    document += '[';
    document.append(bytes.substr(from, to - from));
    document += ']';
    return models::decodeCustomerFile(document);
}

// Whether c reads back from its text exactly as it is: texts of valid UTF-8
// and a zone offset of whole minutes (the text form carries no seconds).
bool readsBackUnchanged(const Customer& c) {
    return c.CreatedAt.offsetSeconds % 60 == 0 && util::isValidUTF8(c.ID) && !hasInvalidText(c);
}

// The added records as the file will give them back, their elements laid out
// in bytes[from, to): the records themselves, moved rather than copied, when
// they read back unchanged (nearly always), else decoded from their text.
util::Result<std::vector<Customer>> readBack(std::vector<Customer>& added, std::string_view bytes, std::size_t from,
                                             std::size_t to) {
    if (std::all_of(added.begin(), added.end(), readsBackUnchanged)) return std::move(added);
    return decodeElements(bytes, from, to);
}

void applyUpdates(Customer& c, models::UpdateCustomerRequest& u) {
    for (const models::TextField& f : models::kTextFields) {
        if (auto& value = u.*f.update) c.*f.member = std::move(*value);
    }
}

}  // namespace

// The next document, built aside by a committer; the same fields as a
// snapshot, all of them its own.
struct detail::Document {
    std::string bytes;
    std::vector<std::size_t> starts;
    bool layoutKnown = false;
    std::vector<Customer> records;

    // End of element i (just past its closing brace).
    std::size_t elementEnd(std::size_t i) const {
        return i + 1 < starts.size() ? starts[i + 1] - models::kFileSeparator.size()
                                     : bytes.size() - models::kFileClose.size();
    }
    // Replaces bytes [from, to) with `text` and moves the offsets of the
    // elements from `firstShifted` on (all of which lie after `to`).
    void splice(std::size_t from, std::size_t to, std::string_view text, std::size_t firstShifted) {
        bytes.replace(from, to - from, text);
        for (std::size_t j = firstShifted; j < starts.size(); ++j) starts[j] = starts[j] - (to - from) + text.size();
    }
};

namespace {

using detail::Document;

// Brings the document into the store's layout (the text of a file laid out
// by someone else, or of a missing file, is encoded afresh) so that changes
// can be spliced in.
util::Status makeCanonical(Document& d) {
    if (d.layoutKnown && !(d.records.empty() && d.bytes != models::kFileEmpty)) return {};
    std::vector<std::size_t> starts;
    auto bytes = models::encodeCustomerFile(d.records, &starts);
    if (!bytes) return std::unexpected(bytes.error());
    d.bytes = std::move(*bytes);
    d.starts = std::move(starts);
    d.layoutKnown = true;
    return {};
}

// Appends `added` to a document in the store's layout; on failure the
// document is as it was.
util::Status appendTo(Document& d, std::vector<Customer>& added) {
    if (added.empty()) return {};
    const std::size_t oldCount = d.starts.size();
    const bool wasEmpty = d.records.empty();
    const std::size_t body = wasEmpty ? 0 : d.bytes.size() - models::kFileClose.size();
    auto restore = [&] {
        if (wasEmpty) {
            d.bytes = models::kFileEmpty;
        } else {
            d.bytes.resize(body);
            d.bytes += models::kFileClose;
        }
        d.starts.resize(oldCount);
    };
    if (wasEmpty) {
        d.bytes = models::kFileOpen;
    } else {
        d.bytes.resize(body);
    }
    if (auto st = models::appendCustomerElements(d.bytes, added, wasEmpty, &d.starts); !st) {
        restore();
        return st;
    }
    d.bytes += models::kFileClose;
    auto stored = readBack(added, d.bytes, d.starts[oldCount], d.bytes.size() - models::kFileClose.size());
    if (!stored) {
        restore();
        return std::unexpected(stored.error());
    }
    d.records.reserve(d.records.size() + stored->size());
    d.records.insert(d.records.end(), std::make_move_iterator(stored->begin()),
                     std::make_move_iterator(stored->end()));
    return {};
}

// Applies the updates to record `target`; on failure nothing changes.
util::Status updateIn(Document& d, std::size_t target, models::UpdateCustomerRequest& updates) {
    Customer changed = d.records[target];
    applyUpdates(changed, updates);
    std::string element;
    if (auto st = models::appendCustomerIndented(element, changed); !st) return st;
    auto decoded = decodeElements(element, 0, element.size());
    if (!decoded) return std::unexpected(decoded.error());
    d.splice(d.starts[target], d.elementEnd(target), element, target + 1);
    d.records[target] = std::move(decoded->front());
    return {};
}

void eraseFrom(Document& d, std::size_t target) {
    if (d.records.size() == 1) {
        d.bytes = models::kFileEmpty;
        d.starts.clear();
        d.records.clear();
        return;
    }
    // The element goes with one separator; the last element takes the one
    // before it.
    const bool last = target + 1 == d.records.size();
    const std::size_t from = last ? d.starts[target] - models::kFileSeparator.size() : d.starts[target];
    const std::size_t to = last ? d.bytes.size() - models::kFileClose.size() : d.starts[target + 1];
    d.splice(from, to, {}, target + 1);
    d.starts.erase(d.starts.begin() + static_cast<std::ptrdiff_t>(target));
    d.records.erase(d.records.begin() + static_cast<std::ptrdiff_t>(target));
}

// Keeps, in order, the rows whose nine texts match neither a record of
// `stored` nor an earlier kept row; gives them an identifier and a time when
// they have none. Returns the number of duplicates.
std::int64_t keepNewRows(const std::vector<Customer>& stored, std::vector<Customer>& rows) {
    // The set holds pointers; the records stay where they are.
    std::unordered_set<const Customer*, TextsHash, TextsEqual> seen;
    seen.reserve(stored.size() + rows.size());
    for (const Customer& c : stored) seen.insert(&c);

    // Stored texts never hold invalid UTF-8 (each bad byte is written as
    // U+FFFD), so a row is compared in the form it will read back in; rows
    // that are valid already, nearly all of them, are compared as they are.
    std::vector<bool> invalid(rows.size());
    std::size_t needRepair = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        invalid[i] = hasInvalidText(rows[i]);
        needRepair += invalid[i] ? 1 : 0;
    }
    std::vector<Customer> repaired;
    repaired.reserve(needRepair);  // no reallocation: pointers into it stay valid
    std::vector<const Customer*> keys(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (invalid[i]) {
            repaired.push_back(repairedTexts(rows[i]));
            keys[i] = &repaired.back();
        } else {
            keys[i] = &rows[i];
        }
    }

    std::int64_t duplicates = 0;
    std::vector<bool> accept(rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (seen.insert(keys[i]).second) {
            accept[i] = true;
        } else {
            ++duplicates;
        }
    }
    seen.clear();  // holds pointers into rows, which move below

    // The accepted rows close up in place, in order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!accept[i]) continue;
        Customer& row = rows[i];
        if (row.ID.empty()) row.ID = generateUUID();
        if (row.CreatedAt.isZero()) row.CreatedAt = util::now();
        if (kept != i) rows[kept] = std::move(row);
        ++kept;
    }
    rows.resize(kept);
    return duplicates;
}

// A status that the watch can vouch for: a missing file, or a regular file
// with one name (a change made through another name of the same file would
// not show in our directory).
bool trustworthy(const util::FileStamp& stamp) {
    return stamp.kind == util::FileStamp::Kind::Missing ||
           (stamp.kind == util::FileStamp::Kind::Regular && stamp.links == 1);
}

}  // namespace

customerStorage::customerStorage(std::string path, StoreOptions options)
    : filePath(std::move(path)),
      options_(std::move(options)),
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
        SnapshotPtr snapshot;
        util::FileStamp stamp;
        bool vouched = false;
        bool ownRename = false;
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            watch_->drain();
            vouched = checked_ && snapshot_ && watch_->active() && checkedGeneration_ == watch_->generation();
            if (vouched) {
                snapshot = snapshot_;
                stamp = stamp_;
                ownRename = ownRenamePending_;
            }
        }
        // While our own save renames its file in place, the file's status
        // changes under us but nothing else happened to it.
        if (vouched && (ownRename || util::stampOf(filePath) == stamp)) return snapshot;
    }
    return reload();
}

util::Result<customerStorage::SnapshotPtr> customerStorage::reload() {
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
    if (vouched && known && stamp == knownStamp) return known;  // another caller read it meanwhile

    auto loaded = readFromFile(known);
    if (!loaded) return loaded;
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
    return loaded;
}

// Today's content of the file: `known` itself when the bytes are the same.
// Failures are not kept: the next operation reads the file again.
util::Result<customerStorage::SnapshotPtr> customerStorage::readFromFile(const SnapshotPtr& known) {
    if (util::isMissing(filePath)) {
        auto empty = std::make_shared<Snapshot>();
        empty->layoutKnown = true;
        empty->records = std::make_shared<std::vector<Customer>>();
        return empty;
    }
    std::string content;
    if (known && !known->bytes.empty()) {
        auto changed = util::readFileIfChanged(filePath, known->bytes, content);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return known;
    } else {
        auto read = util::readFile(filePath);
        if (!read) return std::unexpected(read.error());
        content = std::move(*read);
    }
    auto decoded = models::decodeCustomerFile(content);
    if (!decoded) return std::unexpected(decoded.error());
    auto fresh = std::make_shared<Snapshot>();
    fresh->bytes = std::move(content);
    fresh->records = std::make_shared<std::vector<Customer>>(std::move(*decoded));
    return fresh;
}

util::Result<CustomerList> customerStorage::GetAllCustomers() {
    auto snapshot = current();
    if (!snapshot) return std::unexpected(snapshot.error());
    return CustomerList((*snapshot)->records);
}

util::Result<std::optional<Customer>> customerStorage::GetCustomerByID(const std::string& id) {
    auto snapshot = current();
    if (!snapshot) return std::unexpected(snapshot.error());
    if (const Customer* found = (*snapshot)->find(id)) return std::optional<Customer>(*found);
    return std::optional<Customer>();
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
    Change change(Change::Kind::Import);
    change.rows = std::move(rows);
    submit(change);
    if (change.importFailure) return std::unexpected(std::move(*change.importFailure));
    return change.imported;
}

// Queues the change and returns once a committer has decided it. The first
// caller that finds no committer at work becomes one: it takes every queued
// change, commits them together and wakes their callers; meanwhile new
// changes queue up for the next committer.
void customerStorage::submit(Change& change) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    queue_.push_back(&change);
    if (gathering_) arrivalCv_.notify_one();
    while (!change.done) {
        if (committing_) {
            doneCv_.wait(lock);
            continue;
        }
        committing_ = true;
        // Callers answered by the last save come back one by one; waiting a
        // moment for them keeps the saves full instead of alternating between
        // a lone change and all the others.
        if (queue_.size() < lastBatch_ && options_.gatherWait.count() > 0) {
            gathering_ = true;
            arrivalCv_.wait_for(lock, options_.gatherWait, [&] { return queue_.size() >= lastBatch_; });
            gathering_ = false;
        }
        std::vector<Change*> batch;
        batch.swap(queue_);
        lastBatch_ = batch.size();
        lock.unlock();
        commit(batch);
        lock.lock();
        for (Change* c : batch) c->done = true;
        committing_ = false;
        doneCv_.notify_all();
    }
}

std::size_t customerStorage::queuedChanges() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queue_.size();
}

void customerStorage::commit(std::vector<Change*>& batch) noexcept {
    try {
        commitBatch(batch);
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

void customerStorage::commitBatch(std::vector<Change*>& batch) {
    // The base is checked afresh: the file may have been edited from outside.
    auto base = current();
    std::unique_ptr<Document> work;  // made on the first change that needs it
    bool dirty = false;               // work differs from the file

    // The document the next change sees.
    auto records = [&]() -> const std::vector<Customer>& { return work ? work->records : *(*base)->records; };
    // The document to change, in the store's layout.
    auto writable = [&]() -> util::Status {
        if (!work) {
            work = spare_ ? std::move(spare_) : std::make_unique<Document>();
            const Snapshot& s = **base;
            // Room for the batch's growth without moving the text again.
            if (work->bytes.capacity() < s.bytes.size() + kSlack) work->bytes.reserve(s.bytes.size() + s.bytes.size() / 8 + kSlack);
            work->bytes = s.bytes;
            const std::size_t count = s.records->size();
            if (work->records.capacity() < count + 64) {
                work->starts.reserve(count + count / 8 + 1024);
                work->records.reserve(count + count / 8 + 1024);
            }
            work->starts = s.starts;
            work->layoutKnown = s.layoutKnown;
            // Assigned element by element: the spare's texts keep their
            // buffers, so nothing is allocated for records of the same size.
            work->records = *s.records;
        }
        return makeCanonical(*work);
    };
    auto positionOf = [&](const std::string& id) -> std::size_t {
        if (!work) {
            const Customer* found = (*base)->find(id);
            return found ? static_cast<std::size_t>(found - (*base)->records->data()) : (*base)->records->size();
        }
        const auto& list = work->records;
        std::size_t i = 0;
        while (i < list.size() && list[i].ID != id) ++i;
        return i;
    };

    for (Change* c : batch) {
        // Changes after the first real one rest on the save too: what they
        // saw includes changes that are not on disk yet.
        c->held = dirty;
        if (!work && !base) {
            c->fail(ImportFailure::Stage::Load, base.error());
            continue;
        }
        switch (c->kind) {
            case Change::Kind::Create: {
                if (auto st = writable(); !st) {
                    c->status = st;
                    break;
                }
                std::vector<Customer> added;
                added.push_back(std::move(c->customer));
                c->status = appendTo(*work, added);
                if (c->status) dirty = c->held = true;
                break;
            }
            case Change::Kind::Update: {
                const std::size_t target = positionOf(c->id);
                if (target == records().size()) break;  // nothing to change, nothing to write
                if (auto st = writable(); !st) {
                    c->status = st;
                    break;
                }
                c->status = updateIn(*work, target, c->updates);
                if (c->status) dirty = c->held = true;
                break;
            }
            case Change::Kind::Delete: {
                const std::size_t target = positionOf(c->id);
                if (target == records().size()) break;
                if (auto st = writable(); !st) {
                    c->status = st;
                    break;
                }
                eraseFrom(*work, target);
                dirty = c->held = true;
                break;
            }
            case Change::Kind::Import: {
                c->imported.duplicates = keepNewRows(records(), c->rows);
                if (c->rows.empty()) break;
                const auto count = static_cast<std::int64_t>(c->rows.size());
                util::Status st = writable();
                if (st) st = appendTo(*work, c->rows);
                if (!st) {
                    c->importFailure = ImportFailure{ImportFailure::Stage::Save, st.error()};
                    break;
                }
                c->imported.imported = count;
                dirty = c->held = true;
                break;
            }
        }
    }
    if (!dirty) {
        keepSpare(std::move(work));
        return;
    }

    auto next = std::make_shared<Snapshot>();
    if (auto st = save(work->bytes); !st) {
        for (Change* c : batch) {
            if (c->held) c->fail(ImportFailure::Stage::Save, st.error());
        }
        keepSpare(std::move(work));
        return;
    }
    next->bytes = std::move(work->bytes);
    next->starts = std::move(work->starts);
    next->layoutKnown = true;
    next->records = std::make_shared<std::vector<Customer>>(std::move(work->records));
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
    if (base) recycle(std::move(*base));
}

// Keeps the buffers of a replaced snapshot when nobody else can reach it:
// it is no longer published, and no caller holds it or its records.
void customerStorage::recycle(SnapshotPtr old) {
    if (!old || old.use_count() != 1 || old->records.use_count() != 1 || old->bytes.size() > kSpareLimit) return;
    // Pairs with the release of the last other owner's reference, so its
    // reads happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    auto spare = std::make_unique<Document>();
    spare->bytes = std::move(old->bytes);
    spare->starts = std::move(old->starts);
    spare->records = std::move(const_cast<std::vector<Customer>&>(*old->records));
    spare_ = std::move(spare);
}

void customerStorage::keepSpare(std::unique_ptr<detail::Document> work) {
    if (work && work->bytes.size() <= kSpareLimit) spare_ = std::move(work);
}

// Writes the document: the directory first (flushed into its parent when
// it had to be made), then the file through a temporary file and a rename.
util::Status customerStorage::save(const std::string& bytes) {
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
    util::ReplaceHooks hooks;
    hooks.ops = &options_.fileOps;
    if (watch_) {
        hooks.beforeRename = [this](const std::string& tmp) {
            std::lock_guard<std::mutex> guard(stateMutex_);
            watch_->expectRename(tmp);
            ownRenamePending_ = true;
        };
    }
    auto st = util::replaceFile(filePath, bytes, kFileMode, hooks);
    // The rename may have happened (a failed directory sync).
    if (!st) distrustSnapshot();
    return st;
}

}  // namespace storage
