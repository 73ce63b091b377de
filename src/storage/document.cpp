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

// The entry for a record about to be written.
util::Result<StoredCustomerPtr> makeEntry(const Customer& c) { return makeStoredCustomer(c); }

// Copies, not moves: a batch applied again to a file edited meanwhile
// applies the same updates again.
void applyUpdates(Customer& c, const models::UpdateCustomerRequest& u) {
    for (const models::TextField& f : models::kTextFields) {
        if (const auto& value = u.*f.update) c.*f.member = *value;
    }
}

}  // namespace

DocumentPtr Document::ofMissingFile() {
    std::shared_ptr<Document> empty(new Document);
    empty->layoutKnown_ = true;
    empty->missing_ = true;
    return empty;
}

util::Result<DocumentPtr> Document::ofFileText(std::string text) {
    auto content = std::make_shared<const std::string>(std::move(text));
    auto loaded = loadRecords(content);
    if (!loaded) return std::unexpected(loaded.error());
    std::shared_ptr<Document> fresh(new Document);
    fresh->records_ = CustomerRecords(std::move(loaded->entries));
    fresh->layoutKnown_ = loaded->layoutKnown;
    fresh->read_ = std::move(content);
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
    std::vector<std::string_view> pieces;
    filePieces(pieces);
    return pieces;
}

void Document::filePieces(std::vector<std::string_view>& pieces) const {
    pieces.clear();
    const std::vector<StoredCustomerPtr>& entries = records_.entries();
    if (entries.empty()) {
        pieces.push_back(models::kFileEmpty);
        return;
    }
    pieces.reserve(entries.size() * 2 + 1);
    pieces.push_back(models::kFileOpen);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) pieces.push_back(models::kFileSeparator);
        pieces.push_back(entries[i]->element());
    }
    pieces.push_back(models::kFileClose);
}

std::string_view Document::fileText() const {
    if (read_) return *read_;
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
            auto made = makeEntry(entry->customer());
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
            if ((*work)[i] && (*work)[i]->id() == id) return i;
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
                models::UuidBatch ids;
                Customer row;  // reused
                const MakeRowEntry make = [c, &writer, &ids, &row](std::size_t i) -> StoredCustomerPtr {
                    StoredCustomerPtr& entry = c->made[i];
                    if (entry || c->ownFailure) return entry;
                    c->rows.read(i, row);
                    models::fillNewRecordDefaults(row, ids);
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
