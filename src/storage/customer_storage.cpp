#include "storage/customer_storage.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "models/customer_json.h"
#include "util/file_io.h"
#include "util/time.h"
#include "util/utf8.h"

namespace storage {

using models::Customer;

// The file as last read or written. `bytes` is its exact content; when
// `layoutKnown`, the bytes are in the store's own layout ("[\n" + elements
// joined by ",\n" + "\n]") and starts[i] is where element i begins, so a
// change can splice one element instead of encoding every record again.
struct customerStorage::Snapshot {
    std::string bytes;
    std::shared_ptr<std::vector<Customer>> records = std::make_shared<std::vector<Customer>>();
    std::vector<std::size_t> starts;
    bool layoutKnown = false;

    bool spliceable() const { return layoutKnown || records->empty(); }
    // End of element i (just past its closing brace).
    std::size_t elementEnd(std::size_t i) const { return elementEndIn(bytes, starts, i); }
    static std::size_t elementEndIn(const std::string& b, const std::vector<std::size_t>& st, std::size_t i) {
        return i + 1 < st.size() ? st[i + 1] - 2 : b.size() - 2;
    }
    // Replaces bytes [from, to) with `text` in place and moves the offsets
    // of the elements from `firstShifted` on (all of which lie after `to`).
    void splice(std::size_t from, std::size_t to, std::string_view text, std::size_t firstShifted) {
        bytes.replace(from, to - from, text);
        for (std::size_t j = firstShifted; j < starts.size(); ++j) starts[j] = starts[j] - (to - from) + text.size();
    }
};

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

bool sameTexts(const Customer& a, const Customer& b) {
    return a.CustomerName == b.CustomerName && a.IntendedProduct == b.IntendedProduct && a.Version == b.Version &&
           a.Description == b.Description && a.Solution == b.Solution && a.Type == b.Type && a.Module == b.Module &&
           a.StatusProgress == b.StatusProgress && a.Reporter == b.Reporter;
}

// Hash of the nine texts; each field is hashed on its own, so the field
// boundaries count ("ab","c" differs from "a","bc").
struct TextsHash {
    std::size_t operator()(const Customer* c) const {
        std::size_t h = 0;
        for (const std::string* field : {&c->CustomerName, &c->IntendedProduct, &c->Version, &c->Description,
                                         &c->Solution, &c->Type, &c->Module, &c->StatusProgress, &c->Reporter}) {
            h ^= std::hash<std::string_view>{}(*field) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        }
        return h;
    }
};
struct TextsEqual {
    bool operator()(const Customer* a, const Customer* b) const { return sameTexts(*a, *b); }
};

// Appends records [0, count) as elements; `first` tells whether the bytes
// end with "[\n" (no separator needed before the first new element).
template <class RecordAt>
util::Status appendElements(std::string& bytes, std::vector<std::size_t>& starts, std::size_t count, bool first,
                            RecordAt&& recordAt) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!first || i > 0) bytes += ",\n";
        starts.push_back(bytes.size());
        if (auto st = models::appendCustomerIndented(bytes, recordAt(i)); !st) return st;
    }
    return {};
}

// The whole document in the store's layout, with element offsets.
template <class RecordAt>
util::Status encodeDocument(std::string& bytes, std::vector<std::size_t>& starts, std::size_t count,
                            RecordAt&& recordAt) {
    bytes.clear();
    starts.clear();
    if (count == 0) {
        bytes = "[]";
        return {};
    }
    starts.reserve(count);
    // Size the text once: grown by doubling, a large document would briefly
    // need three times its size.
    // Generous on purpose: reserved pages that stay unused cost nothing.
    std::size_t estimate = 4;
    for (std::size_t i = 0; i < count; ++i) {
        const Customer& c = recordAt(i);
        std::size_t text = c.ID.size() + c.CustomerName.size() + c.IntendedProduct.size() + c.Version.size() +
                           c.Description.size() + c.Solution.size() + c.Type.size() + c.Module.size() +
                           c.StatusProgress.size() + c.Reporter.size();
        estimate += 320 + text + text / 4;
    }
    bytes.reserve(estimate);
    bytes += "[\n";
    if (auto st = appendElements(bytes, starts, count, true, recordAt); !st) return st;
    bytes += "\n]";
    return {};
}

// True when `records` is referenced by the snapshot alone, so it may be
// changed in place: nobody else can observe it.
bool soleOwner(const std::shared_ptr<std::vector<Customer>>& records) {
    if (records.use_count() != 1) return false;
    // Pairs with the release of the last other owner's reference, so its
    // reads of the records happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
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
    if (c.CreatedAt.offsetSeconds % 60 != 0) return false;
    for (const std::string* t : {&c.ID, &c.CustomerName, &c.IntendedProduct, &c.Version, &c.Description, &c.Solution,
                                 &c.Type, &c.Module, &c.StatusProgress, &c.Reporter}) {
        if (!util::isValidUTF8(*t)) return false;
    }
    return true;
}

// The added records as the file will give them back, their elements laid out
// in bytes[from, to): the records themselves, moved rather than copied, when
// they read back unchanged (nearly always), else decoded from their text.
util::Result<std::vector<Customer>> readBack(std::vector<Customer>& added, std::string_view bytes, std::size_t from,
                                             std::size_t to) {
    if (std::all_of(added.begin(), added.end(), readsBackUnchanged)) return std::move(added);
    return decodeElements(bytes, from, to);
}

// Position of the first record whose identifier equals id byte for byte, or
// the list's size when there is none.
std::size_t positionOf(const std::vector<Customer>& records, const std::string& id) {
    std::size_t i = 0;
    while (i < records.size() && records[i].ID != id) ++i;
    return i;
}

void applyUpdates(Customer& c, models::UpdateCustomerRequest& u) {
    auto take = [](std::string& field, std::optional<std::string>& value) {
        if (value) field = std::move(*value);
    };
    take(c.CustomerName, u.CustomerName);
    take(c.IntendedProduct, u.IntendedProduct);
    take(c.Version, u.Version);
    take(c.Description, u.Description);
    take(c.Solution, u.Solution);
    take(c.Type, u.Type);
    take(c.Module, u.Module);
    take(c.StatusProgress, u.StatusProgress);
    take(c.Reporter, u.Reporter);
}

}  // namespace

customerStorage::customerStorage(std::string path) : filePath(std::move(path)) {}

std::shared_ptr<CustomerStorage> NewCustomerStorage(std::string filePath) {
    return std::make_shared<customerStorage>(std::move(filePath));
}

void customerStorage::install(SnapshotPtr snapshot) {
    std::lock_guard<std::mutex> guard(cacheMutex_);
    cache_ = std::move(snapshot);
}

util::Result<customerStorage::SnapshotPtr> customerStorage::load() {
    if (util::isMissing(filePath)) {
        auto empty = std::make_shared<Snapshot>();
        empty->layoutKnown = true;
        return empty;
    }
    SnapshotPtr known;
    {
        std::lock_guard<std::mutex> guard(cacheMutex_);
        known = cache_;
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
    *fresh->records = std::move(*decoded);
    install(fresh);
    return fresh;
}

util::Status customerStorage::write(const std::string& bytes) {
    if (auto st = util::makeDirAll(util::dirName(filePath), kDirMode); !st) return st;
    return util::replaceFile(filePath, bytes, kFileMode);
}

util::Result<CustomerList> customerStorage::LoadCustomers() {
    auto snapshot = load();
    if (!snapshot) return std::unexpected(snapshot.error());
    return CustomerList((*snapshot)->records);
}

util::Status customerStorage::SaveCustomers(std::span<const Customer> customers) {
    auto next = std::make_shared<Snapshot>();
    if (auto st = encodeDocument(next->bytes, next->starts, customers.size(),
                                 [&](std::size_t i) -> const Customer& { return customers[i]; });
        !st) {
        return st;
    }
    // Keep what a read of the file will give, not the records as passed.
    auto decoded = models::decodeCustomerFile(next->bytes);
    if (!decoded) return std::unexpected(decoded.error());
    if (auto st = write(next->bytes); !st) return st;
    *next->records = std::move(*decoded);
    next->layoutKnown = true;
    install(std::move(next));
    return {};
}

util::Result<CustomerList> customerStorage::GetAllCustomers() {
    util::SharedGuard guard(mutex);
    return LoadCustomers();
}

util::Result<std::optional<Customer>> customerStorage::GetCustomerByID(const std::string& id) {
    util::SharedGuard guard(mutex);
    auto snapshot = load();
    if (!snapshot) return std::unexpected(snapshot.error());
    for (const Customer& c : *(*snapshot)->records) {
        if (c.ID == id) return std::optional<Customer>(c);
    }
    return std::optional<Customer>();
}

util::Result<bool> customerStorage::CustomerExists(const Customer& customer) {
    util::SharedGuard guard(mutex);
    auto snapshot = load();
    if (!snapshot) return std::unexpected(snapshot.error());
    for (const Customer& existing : *(*snapshot)->records) {
        if (sameTexts(existing, customer)) return true;
    }
    return false;
}

util::Status customerStorage::CreateCustomer(Customer customer) {
    util::ExclusiveGuard guard(mutex);
    if (customer.ID.empty()) customer.ID = generateUUID();
    if (customer.CreatedAt.isZero()) customer.CreatedAt = util::now();
    auto snapshot = load();
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<Customer> added;
    added.push_back(std::move(customer));
    return appendRecords(*snapshot, added);
}

// Appends `added` to the file and the snapshot. With the layout known the
// new elements are appended to the bytes in place, and taken off again if
// anything fails.
util::Status customerStorage::appendRecords(const SnapshotPtr& base, std::vector<Customer>& added) {
    if (added.empty()) return {};
    const std::vector<Customer>& old = *base->records;
    auto recordOfAdded = [&](std::size_t i) -> const Customer& { return added[i]; };
    std::vector<Customer> stored;  // `added` as the file will give them back

    if (base->spliceable() && !old.empty()) {
        Snapshot& s = *base;
        // Appended in place: the text was laid out with room to spare, so
        // this rarely needs a second copy of the whole file in memory.
        const std::size_t oldSize = s.bytes.size();
        const std::size_t oldCount = s.starts.size();
        const std::size_t body = oldSize - 2;  // without the final "\n]"
        s.bytes.resize(body);
        auto st = appendElements(s.bytes, s.starts, added.size(), false, recordOfAdded);
        if (st) {
            s.bytes += "\n]";
            auto decoded = readBack(added, s.bytes, s.starts[oldCount], s.bytes.size() - 2);
            if (decoded) {
                st = write(s.bytes);
                if (st) stored = std::move(*decoded);
            } else {
                st = std::unexpected(decoded.error());
            }
        }
        if (!st) {
            s.bytes.resize(body);
            s.bytes += "\n]";
            s.starts.resize(oldCount);
            return st;
        }
    } else {
        // A fresh document: the file was missing, empty as a list, or laid
        // out by someone else.
        std::string bytes;
        std::vector<std::size_t> starts;
        auto recordAt = [&](std::size_t i) -> const Customer& {
            return i < old.size() ? old[i] : added[i - old.size()];
        };
        if (auto st = encodeDocument(bytes, starts, old.size() + added.size(), recordAt); !st) return st;
        auto decoded = readBack(added, bytes, starts[old.size()], bytes.size() - 2);
        if (!decoded) return std::unexpected(decoded.error());
        stored = std::move(*decoded);
        if (auto st = write(bytes); !st) return st;
        base->bytes = std::move(bytes);
        base->starts = std::move(starts);
        base->layoutKnown = true;
    }

    if (old.empty() && soleOwner(base->records)) {
        *base->records = std::move(stored);
    } else {
        if (!soleOwner(base->records)) base->records = std::make_shared<std::vector<Customer>>(old);
        // Exact growth, for the same reason as the text's.
        base->records->reserve(base->records->size() + stored.size());
        base->records->insert(base->records->end(), std::make_move_iterator(stored.begin()),
                              std::make_move_iterator(stored.end()));
    }
    install(base);
    return {};
}

util::Status customerStorage::UpdateCustomer(const std::string& id, models::UpdateCustomerRequest updates) {
    util::ExclusiveGuard guard(mutex);
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    const SnapshotPtr& s = *loaded;
    const std::vector<Customer>& old = *s->records;

    const std::size_t target = positionOf(old, id);
    if (target == old.size()) return {};

    Customer changed = old[target];
    applyUpdates(changed, updates);

    if (s->spliceable()) {
        // Replace the one element in place; put the old text back on failure.
        std::string element;
        if (auto st = models::appendCustomerIndented(element, changed); !st) return st;
        auto decoded = decodeElements(element, 0, element.size());
        if (!decoded) return std::unexpected(decoded.error());
        changed = std::move(decoded->front());
        const std::size_t begin = s->starts[target];
        const std::size_t end = s->elementEnd(target);
        std::string previous = s->bytes.substr(begin, end - begin);
        s->splice(begin, end, element, target + 1);
        if (auto st = write(s->bytes); !st) {
            s->splice(begin, begin + element.size(), previous, target + 1);
            return st;
        }
    } else {
        std::string bytes;
        std::vector<std::size_t> starts;
        auto recordAt = [&](std::size_t i) -> const Customer& { return i == target ? changed : old[i]; };
        if (auto st = encodeDocument(bytes, starts, old.size(), recordAt); !st) return st;
        auto decoded = decodeElements(bytes, starts[target], Snapshot::elementEndIn(bytes, starts, target));
        if (!decoded) return std::unexpected(decoded.error());
        changed = std::move(decoded->front());
        if (auto st = write(bytes); !st) return st;
        s->bytes = std::move(bytes);
        s->starts = std::move(starts);
        s->layoutKnown = true;
    }

    if (!soleOwner(s->records)) s->records = std::make_shared<std::vector<Customer>>(old);
    (*s->records)[target] = std::move(changed);
    install(s);
    return {};
}

util::Status customerStorage::DeleteCustomer(const std::string& id) {
    util::ExclusiveGuard guard(mutex);
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    const SnapshotPtr& s = *loaded;
    const std::vector<Customer>& old = *s->records;

    const std::size_t target = positionOf(old, id);
    if (target == old.size()) return {};

    if (old.size() == 1) {
        std::string bytes = "[]";
        if (auto st = write(bytes); !st) return st;
        s->bytes = std::move(bytes);
        s->starts.clear();
        s->layoutKnown = true;
    } else if (s->spliceable()) {
        // Cut the element and one separator out in place; put them back on
        // failure. The last element takes the separator before it.
        const bool last = target + 1 == old.size();
        const std::size_t from = last ? s->starts[target] - 2 : s->starts[target];
        const std::size_t to = last ? s->bytes.size() - 2 : s->starts[target + 1];
        std::string previous = s->bytes.substr(from, to - from);
        const std::size_t removedStart = s->starts[target];
        s->splice(from, to, {}, target + 1);
        s->starts.erase(s->starts.begin() + static_cast<std::ptrdiff_t>(target));
        if (auto st = write(s->bytes); !st) {
            s->starts.insert(s->starts.begin() + static_cast<std::ptrdiff_t>(target), removedStart);
            s->splice(from, from, previous, target + 1);
            return st;
        }
    } else {
        std::string bytes;
        std::vector<std::size_t> starts;
        auto recordAt = [&](std::size_t i) -> const Customer& { return old[i < target ? i : i + 1]; };
        if (auto st = encodeDocument(bytes, starts, old.size() - 1, recordAt); !st) return st;
        if (auto st = write(bytes); !st) return st;
        s->bytes = std::move(bytes);
        s->starts = std::move(starts);
        s->layoutKnown = true;
    }

    if (soleOwner(s->records)) {
        s->records->erase(s->records->begin() + static_cast<std::ptrdiff_t>(target));
    } else {
        auto rest = std::make_shared<std::vector<Customer>>();
        rest->reserve(old.size() - 1);
        rest->insert(rest->end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(target));
        rest->insert(rest->end(), old.begin() + static_cast<std::ptrdiff_t>(target) + 1, old.end());
        s->records = std::move(rest);
    }
    install(s);
    return {};
}

namespace {

bool hasInvalidText(const Customer& c) {
    for (const std::string* t : {&c.CustomerName, &c.IntendedProduct, &c.Version, &c.Description, &c.Solution,
                                 &c.Type, &c.Module, &c.StatusProgress, &c.Reporter}) {
        if (!util::isValidUTF8(*t)) return true;
    }
    return false;
}

Customer repairedTexts(const Customer& c) {
    Customer r;
    for (auto field : {&Customer::CustomerName, &Customer::IntendedProduct, &Customer::Version, &Customer::Description,
                       &Customer::Solution, &Customer::Type, &Customer::Module, &Customer::StatusProgress,
                       &Customer::Reporter}) {
        r.*field = util::toValidUTF8(c.*field);
    }
    return r;
}

}  // namespace

std::expected<ImportResult, ImportFailure> customerStorage::ImportCustomers(std::vector<Customer> rows) {
    util::ExclusiveGuard guard(mutex);
    auto loaded = load();
    if (!loaded) return std::unexpected(ImportFailure{ImportFailure::Stage::Load, loaded.error()});
    const SnapshotPtr& s = *loaded;
    const std::vector<Customer>& stored = *s->records;

    // Rows are compared with the stored records and with the rows accepted
    // before them; the set holds pointers, the records stay where they are.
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

    ImportResult result;
    std::vector<bool> accept(rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (seen.insert(keys[i]).second) {
            accept[i] = true;
        } else {
            ++result.duplicates;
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
    if (rows.empty()) return result;

    if (auto st = appendRecords(s, rows); !st) {
        return std::unexpected(ImportFailure{ImportFailure::Stage::Save, st.error()});
    }
    result.imported = static_cast<std::int64_t>(kept);
    return result;
}

}  // namespace storage
