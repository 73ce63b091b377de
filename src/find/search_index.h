#pragma once
// The searchable form of one snapshot's records: runs of a few neighbouring
// records grouped into blocks that each carry a filter of the three-byte
// pieces of their case-folded text, so that a search skips every block that
// cannot hold one of its terms, and per text field the order of its values,
// so that sorting and counting need no text. Record forms and blocks are
// made once and shared by every later snapshot that holds the same records,
// and a field's value order is carried over from the previous snapshot, so
// a change costs only the records and blocks it touched.
//
// Case folding of text that is all ASCII only lowers its letters, so such a
// field is searched where it lies, ignoring ASCII case; only fields with
// other characters keep a folded copy.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "find/request.h"
#include "models/customer_fields.h"
#include "storage/customer_storage.h"

namespace find {

// A folded search term made ready for matching many texts. Immutable.
class SearchTerm {
public:
    explicit SearchTerm(std::string folded);

    const std::string& text() const { return text_; }
    // The hashed three-byte pieces of the term; none when it is shorter.
    const std::vector<std::uint64_t>& pieces() const { return pieces_; }
    // Whether the term holds only ASCII, so it can occur in ASCII text.
    bool ascii() const { return ascii_; }
    // Whether the term occurs in the haystack with ASCII letters of the
    // haystack taken in lower case: on folded text, whether it occurs; on
    // ASCII text, whether it occurs in the text's folded form.
    bool occursIn(std::string_view haystack) const;

private:
    std::string text_;
    std::vector<std::uint64_t> pieces_;
    bool ascii_ = true;
    bool matchable_ = true;
};

// The hashed three-byte pieces of a folded term, sorted and distinct.
std::vector<std::uint64_t> termPieces(std::string_view foldedTerm);

// One record's searchable form. Immutable.
class RecordText {
public:
    explicit RecordText(storage::StoredCustomerPtr entry);
    RecordText(const RecordText&) = delete;
    RecordText& operator=(const RecordText&) = delete;

    const storage::StoredCustomer& entry() const { return *entry_; }

    // Whether the term occurs, ignoring case, inside one of the nine text fields.
    bool contains(const SearchTerm& term) const;

    // Hints that the record (stage 1), then its texts (stage 2, once the
    // record is at hand) will be read soon; a search reads records spread
    // over the heap, and waiting for each in turn costs more than reading.
    void prefetchRecord() const;
    void prefetchTexts() const;

    // Calls visit(text) for each piece of searchable text: the ASCII fields
    // as they are (to be lowered by the reader) and the folded copy.
    template <class Visit>
    void forEachText(Visit&& visit) const;

    // Bytes this form holds beyond the record itself.
    std::size_t memoryBytes() const { return sizeof(*this) + (folded_.capacity() > 15 ? folded_.capacity() + 1 : 0); }

private:
    storage::StoredCustomerPtr entry_;
    // The folded forms of the fields that hold characters beyond ASCII, each
    // followed by a line feed: terms hold no white space, so none matches
    // across two fields.
    std::string folded_;
    std::uint16_t asciiFields_ = 0;  // bit i: field i is ASCII and searched in place
};

template <class Visit>
void RecordText::forEachText(Visit&& visit) const {
    for (std::size_t i = 0; i < models::kTextFields.size(); ++i) {
        if (asciiFields_ >> i & 1) visit(std::string_view(entry_->customer().*models::kTextFields[i].member));
    }
    if (!folded_.empty()) visit(std::string_view(folded_));
}

// One text field's values across a snapshot: each record's value as a
// number that names the exact value, and for each value a rank that orders
// as the values collate (equal under collation, equal rank), so sorting and
// counting need not touch the texts.
struct FieldValues {
    std::vector<std::uint32_t> valueId;    // by position; index into values
    std::vector<std::string_view> values;  // distinct values in collation order, then byte order
    std::vector<std::uint32_t> rank;       // by value id; the id of the first value that collates equal
};

// A record's creation instant, without the zone it is shown in.
struct Instant {
    std::int64_t unixSeconds = 0;
    std::int32_t nanos = 0;
};

// A run of neighbouring records of a snapshot with a Bloom filter of the
// three-byte pieces of their folded texts. Immutable.
class Block {
public:
    explicit Block(std::vector<std::shared_ptr<const RecordText>> records);

    const std::vector<std::shared_ptr<const RecordText>>& records() const { return records_; }
    // False when no record of the block can hold a term with these pieces.
    bool mayHold(const std::vector<std::uint64_t>& pieces) const;
    std::size_t memoryBytes() const;

private:
    std::vector<std::shared_ptr<const RecordText>> records_;
    std::vector<std::uint64_t> bits_;
    std::uint64_t mask_ = 0;
};

// Every record of one snapshot in its searchable form, in file order.
// Immutable but for the field values, which are made once each on first
// use; safe to share between threads. Holds the snapshot's record list.
class SearchIndex {
public:
    // The index of list, reusing every record form and block of previous
    // (which may be null) that still holds, and carrying over the field
    // values previous had made.
    SearchIndex(storage::CustomerList list, const SearchIndex* previous);

    const storage::CustomerList& list() const { return list_; }
    const RecordText& record(std::size_t position) const { return *records_[position]; }
    std::size_t size() const { return records_.size(); }

    // The blocks in file order; block i starts at blockStart(i).
    std::size_t blockCount() const { return blocks_.size(); }
    const Block& block(std::size_t i) const { return *blocks_[i]; }
    std::size_t blockStart(std::size_t i) const { return blockStarts_[i]; }

    // The field's values: carried over from the previous index, or worked
    // out by the first caller that needs them. The views point into this
    // snapshot's records.
    const FieldValues& fieldValues(FieldIndex field) const;

    // Each record's creation instant by position: carried over from the
    // previous index, or read by the first caller that needs them.
    const std::vector<Instant>& instants() const;

    // Records whose form was made for this index rather than taken over.
    std::size_t madeFresh() const { return madeFresh_; }
    // Blocks made for this index rather than taken over.
    std::size_t blocksMade() const { return blocksMade_; }
    // Fields whose values were carried over from the previous index.
    std::size_t fieldsCarried() const { return fieldsCarried_; }
    // Bytes the index holds beyond the records themselves.
    std::size_t memoryBytes() const;
    // Bytes of text the index searches: the nine text fields of every record.
    std::size_t textBytes() const;

private:
    storage::CustomerList list_;
    std::vector<std::shared_ptr<const RecordText>> records_;
    std::vector<std::shared_ptr<const Block>> blocks_;
    std::vector<std::size_t> blockStarts_;
    std::size_t madeFresh_ = 0;
    std::size_t blocksMade_ = 0;
    std::size_t fieldsCarried_ = 0;
    mutable std::array<std::once_flag, models::kTextFields.size()> fieldOnce_;
    mutable std::array<std::unique_ptr<FieldValues>, models::kTextFields.size()> fields_;
    // Set once fields_[i] is made, for a later index to read without waiting.
    mutable std::array<std::atomic<const FieldValues*>, models::kTextFields.size()> ready_{};
    mutable std::once_flag instantsOnce_;
    mutable std::unique_ptr<std::vector<Instant>> instants_;
    mutable std::atomic<const std::vector<Instant>*> instantsReady_{nullptr};
};

}  // namespace find
