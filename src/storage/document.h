#pragma once
// One state of the data file: its records and its text, never changed once
// made. Applying changes makes a new document and leaves this one as it
// was; the records the changes do not touch are the same objects in both
// (shared, never copied), so a state costs only what it changed. No I/O:
// reading and writing the file is the store's business.
//
// Thread-safety: a document handed out as DocumentPtr may be read from any
// number of threads at once; what it makes on first use (the identifier
// index, the joined file text) is made once. Errors are values: the
// decoder's message for a file's text; a record that cannot be written
// fails its own change (see apply).
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/change.h"
#include "storage/customer_records.h"
#include "storage/id_index.h"
#include "util/error.h"

namespace storage {

class Document;
using DocumentPtr = std::shared_ptr<const Document>;

class Document {
public:
    // The document of a file that does not exist: no records; its first
    // save writes "[]" or the records added.
    static DocumentPtr ofMissingFile();
    // The document a file's text holds. When the text is exactly the
    // store's own layout of its records ("[\n" + elements joined by ",\n" +
    // "\n]", or "[]"), every record is a view of its element in the text,
    // decoded on first use, and later saves write new elements only for
    // what they touch; otherwise each record is decoded at once and the
    // first change lays every record out anew. The text is kept either way
    // (for comparisons with the file).
    static util::Result<DocumentPtr> ofFileText(std::string text);

    const CustomerRecords& records() const { return records_; }
    // There was no file.
    bool missing() const { return missing_; }
    // The text is the store's own layout of the records.
    bool layoutKnown() const { return layoutKnown_; }

    // The first record with this identifier (compared byte for byte); null
    // when there is none. The pointer lives as long as the document.
    const StoredCustomerPtr* find(std::string_view id) const;
    // Where the first record with each identifier stands.
    const IdIndex& idIndex() const;

    // The file's text, as read or as the layout of the records; joined on
    // first use and kept. Lives as long as the document.
    std::string_view fileText() const;
    // The file's text in pieces that point into the records, for a save
    // that need not join them; only for a document of known layout.
    std::vector<std::string_view> filePieces() const;
    // The same into `pieces` (cleared first), whose storage a caller that
    // saves again and again reuses.
    void filePieces(std::vector<std::string_view>& pieces) const;

    // Applies the changes in order, each under its own rules, and records
    // each one's outcome in it (status or import counts; `held` when the
    // outcome rests on saving the result). Returns the next document, of
    // known layout, with its index made; null when no change changed
    // anything. Creations and imported rows keep what they made in their
    // Change, so applying the same changes again to another document
    // (a file edited meanwhile) gives the same records.
    //  - Create appends the record.
    //  - Update sets the present texts of the first record with the id;
    //    Delete removes that record; an id no record has changes nothing.
    //  - Import appends, in order, the rows that are not duplicates (see
    //    import_duplicates.h), filling their defaults; all or none.
    DocumentPtr apply(std::span<Change* const> changes) const;

private:
    Document() = default;

    CustomerRecords records_;
    bool layoutKnown_ = false;
    bool missing_ = false;
    // The file's text as read, when the document was read from the file
    // (its entries may be views into it); null for a document a change made.
    std::shared_ptr<const std::string> read_;

    mutable std::once_flag indexOnce_;
    mutable IdIndex index_;
    mutable std::once_flag joinedOnce_;
    mutable std::string joined_;
};

}  // namespace storage
