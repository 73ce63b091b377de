#include "storage/document.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "models/record_rules.h"
#include "storage/import_duplicates.h"

namespace storage {

using models::Customer;

namespace {

// The record decoded from its element, exactly as a later read of the
// file will give it (texts that are not valid UTF-8 and times come back in
// their written forms).
util::Result<Customer> decodeElement(std::string_view element) {
    std::string document;
    document.reserve(element.size() + 2);
    document += '[';
    document.append(element);
    document += ']';
    auto decoded = models::decodeCustomerFile(document);
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(decoded->front());
}

// The entry for a record about to be written: its element, and the record
// as the file will give it back (the record itself, moved, when it reads
// back unchanged, as nearly all do).
util::Result<StoredCustomerPtr> makeEntry(Customer c) {
    auto entry = std::make_shared<StoredCustomer>();
    if (auto st = models::appendCustomerIndented(entry->element, c); !st) return std::unexpected(st.error());
    if (models::readsBackUnchanged(c)) {
        entry->customer = std::move(c);
    } else {
        auto decoded = decodeElement(entry->element);
        if (!decoded) return std::unexpected(decoded.error());
        entry->customer = std::move(*decoded);
    }
    return entry;
}

// Copies, not moves: a batch applied again to a file edited meanwhile
// applies the same updates again.
void applyUpdates(Customer& c, const models::UpdateCustomerRequest& u) {
    for (const models::TextField& f : models::kTextFields) {
        if (const auto& value = u.*f.update) c.*f.member = *value;
    }
}

// The entries of a file's decoded records. When the file is exactly the
// store's layout of them, each entry gets its element and `layoutKnown` is
// set; otherwise the entries have no elements.
std::vector<StoredCustomerPtr> entriesOf(std::vector<Customer> records, std::string_view content, bool& layoutKnown) {
    std::vector<std::shared_ptr<StoredCustomer>> made;
    made.reserve(records.size());
    layoutKnown = records.empty() ? content == models::kFileEmpty : content.starts_with(models::kFileOpen);
    std::size_t at = models::kFileOpen.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto entry = std::make_shared<StoredCustomer>();
        entry->customer = std::move(records[i]);
        if (layoutKnown) {
            const std::string_view after = i + 1 < records.size() ? models::kFileSeparator : models::kFileClose;
            layoutKnown = models::appendCustomerIndented(entry->element, entry->customer).has_value() &&
                          content.substr(at, entry->element.size()) == entry->element &&
                          content.substr(at + entry->element.size(), after.size()) == after;
            at += entry->element.size() + after.size();
        }
        made.push_back(std::move(entry));
    }
    if (layoutKnown && !records.empty()) layoutKnown = at == content.size();
    if (!layoutKnown) {
        for (auto& entry : made) std::string().swap(entry->element);
    }
    return {std::make_move_iterator(made.begin()), std::make_move_iterator(made.end())};
}

}  // namespace

DocumentPtr Document::ofMissingFile() {
    std::shared_ptr<Document> empty(new Document);
    empty->layoutKnown_ = true;
    empty->missing_ = true;
    return empty;
}

util::Result<DocumentPtr> Document::ofFileText(std::string text) {
    auto decoded = models::decodeCustomerFile(text);
    if (!decoded) return std::unexpected(decoded.error());
    std::shared_ptr<Document> fresh(new Document);
    fresh->records_ = CustomerRecords(entriesOf(std::move(*decoded), text, fresh->layoutKnown_));
    if (!fresh->layoutKnown_) fresh->foreignText_ = std::move(text);
    return fresh;
}

const IdIndex& Document::idIndex() const {
    std::call_once(indexOnce_, [this] { index_ = IdIndex::of(records_.entries()); });
    return index_;
}

const StoredCustomerPtr* Document::find(std::string_view id) const {
    auto position = idIndex().find(records_.entries(), id);
    return position ? &records_.entries()[*position] : nullptr;
}

std::vector<std::string_view> Document::filePieces() const {
    const std::vector<StoredCustomerPtr>& entries = records_.entries();
    if (entries.empty()) return {models::kFileEmpty};
    std::vector<std::string_view> pieces;
    pieces.reserve(entries.size() * 2 + 1);
    pieces.push_back(models::kFileOpen);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) pieces.push_back(models::kFileSeparator);
        pieces.push_back(entries[i]->element);
    }
    pieces.push_back(models::kFileClose);
    return pieces;
}

std::string_view Document::fileText() const {
    if (!layoutKnown_) return foreignText_;
    std::call_once(joinedOnce_, [this] {
        const auto pieces = filePieces();
        std::size_t size = 0;
        for (std::string_view piece : pieces) size += piece.size();
        joined_.reserve(size);
        for (std::string_view piece : pieces) joined_.append(piece);
    });
    return joined_;
}

DocumentPtr Document::apply(std::span<Change* const> changes) const {
    // The next document's records, made on the first change that needs
    // them: this one's entries, shared, with new ones for the records the
    // changes touch. A record deleted here leaves a null until the end, so
    // every position of this document stays where it was.
    std::optional<std::vector<StoredCustomerPtr>> work;
    bool layoutKnown = false;
    bool deleted = false;
    bool dirty = false;  // work differs from this document
    const std::size_t baseCount = records_.size();

    auto entries = [&]() -> const std::vector<StoredCustomerPtr>& { return work ? *work : records_.entries(); };
    // The records to change, in the store's layout (the records of a file
    // laid out by someone else get their elements now).
    auto writable = [&]() -> util::Status {
        if (!work) {
            work = records_.entries();
            layoutKnown = layoutKnown_;
        }
        if (layoutKnown) return {};
        std::vector<StoredCustomerPtr> encoded;
        encoded.reserve(work->size());
        for (const StoredCustomerPtr& entry : *work) {
            auto made = makeEntry(entry->customer);
            if (!made) return std::unexpected(made.error());
            encoded.push_back(std::move(*made));
        }
        *work = std::move(encoded);
        layoutKnown = true;
        return {};
    };
    // Position of the first live record with this identifier. Identifiers
    // never change, so this document's index answers for its records
    // unless that one was deleted here; records added here come last.
    auto positionOf = [&](const std::string& id) -> std::optional<std::size_t> {
        auto found = idIndex().find(records_.entries(), id);
        if (!work) return found;
        std::size_t from = baseCount;
        if (found) {
            if ((*work)[*found]) return found;
            from = *found + 1;
        }
        for (std::size_t i = from; i < work->size(); ++i) {
            if ((*work)[i] && (*work)[i]->customer.ID == id) return i;
        }
        return std::nullopt;
    };

    for (Change* c : changes) {
        c->reset();
        // Changes after the first real one rest on the save too: what they
        // saw includes changes that are not on disk yet.
        c->held = dirty;
        switch (c->kind) {
            case Change::Kind::Create: {
                if (auto st = writable(); !st) {
                    c->status = st;
                    break;
                }
                if (!c->entry && !c->ownFailure) {
                    auto made = makeEntry(std::move(c->customer));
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
                Customer changed = (*work)[*target]->customer;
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
                const std::vector<std::size_t> fresh = newRows(entries(), c->rows, c->made);
                c->imported.duplicates = static_cast<std::int64_t>(c->rows.size() - fresh.size());
                if (fresh.empty()) break;
                util::Status st = writable();
                if (st && c->ownFailure) st = std::unexpected(*c->ownFailure);
                // All rows or none: they join the document only once every
                // one of them is encoded.
                std::vector<StoredCustomerPtr> added;
                added.reserve(fresh.size());
                for (std::size_t k = 0; st && k < fresh.size(); ++k) {
                    StoredCustomerPtr& entry = c->made[fresh[k]];
                    if (!entry) {
                        Customer& row = c->rows[fresh[k]];
                        models::fillNewRecordDefaults(row);
                        auto made = makeEntry(std::move(row));
                        if (!made) {
                            c->ownFailure = made.error();
                            st = std::unexpected(made.error());
                            break;
                        }
                        entry = std::move(*made);
                    }
                    added.push_back(entry);
                }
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
    if (!dirty) return nullptr;

    if (deleted) std::erase(*work, nullptr);
    std::shared_ptr<Document> next(new Document);
    next->records_ = CustomerRecords(std::move(*work));
    next->layoutKnown_ = true;
    // The index goes with the document, so no reader has to build it: this
    // one's, extended by the records added here, when no position moved.
    std::call_once(next->indexOnce_, [&] {
        if (deleted) {
            next->index_ = IdIndex::of(next->records_.entries());
        } else {
            next->index_ = idIndex();
            next->index_.addFrom(next->records_.entries(), baseCount);
        }
    });
    return next;
}

}  // namespace storage
