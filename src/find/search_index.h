#pragma once
// The searchable form of one snapshot's records: each record's text
// fields case-folded, and its collation keys once a sort has needed them;
// runs of a few neighbouring records grouped into blocks that each carry a
// filter of the three-byte pieces of their folded text, so that a search
// skips every block that cannot hold one of its terms. Record forms and
// blocks are made once and shared by every later snapshot that holds the
// same records, so a change costs only the records and blocks it touched.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "find/request.h"
#include "models/customer_fields.h"
#include "storage/customer_storage.h"

namespace find {

// One record's searchable form. Immutable once made, except for its
// collation keys, which are filled in (once each) by whichever thread
// first needs them.
class RecordText {
public:
    explicit RecordText(storage::StoredCustomerPtr entry);
    ~RecordText();
    RecordText(const RecordText&) = delete;
    RecordText& operator=(const RecordText&) = delete;

    const storage::StoredCustomer& entry() const { return *entry_; }
    const storage::StoredCustomerPtr& shared() const { return entry_; }

    // Whether the folded term occurs inside one of the nine text fields.
    bool contains(std::string_view foldedTerm) const;
    bool contains(const class SearchTerm& term) const;

    // The field's root collation key.
    const std::string& collationKey(FieldIndex field) const;

    // Bytes this form holds beyond the record itself.
    std::size_t memoryBytes() const;

    std::string_view folded() const { return folded_; }

private:
    storage::StoredCustomerPtr entry_;
    // The nine folded fields, each followed by a line feed: terms hold no
    // white space, so none matches across two fields.
    std::string folded_;
    mutable std::array<std::atomic<const std::string*>, models::kTextFields.size()> keys_{};
};

// The three-byte pieces of a folded term, hashed; a term shorter than
// three bytes has none and passes every block.
std::vector<std::uint64_t> termPieces(std::string_view foldedTerm);

// A folded search term made ready for matching many records.
class SearchTerm {
public:
    explicit SearchTerm(std::string folded);
    SearchTerm(const SearchTerm&) = delete;
    SearchTerm& operator=(const SearchTerm&) = delete;

    const std::string& text() const { return text_; }
    const std::vector<std::uint64_t>& pieces() const { return pieces_; }
    bool occursIn(std::string_view haystack) const;

private:
    std::string text_;
    std::vector<std::uint64_t> pieces_;
    std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
};

// One text field's values across a snapshot: each record's value as a
// number that orders as the values collate (equal under collation, equal
// number) and one that names the exact value, for sorting and counting
// without touching the texts again.
struct FieldValues {
    std::vector<std::uint32_t> rank;     // by position
    std::vector<std::uint32_t> valueId;  // by position; index into values
    std::vector<std::string_view> values;  // distinct values in collation order (then byte order)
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
// Immutable; safe to share between threads.
class SearchIndex {
public:
    // The index of list, reusing every record form of previous (which may
    // be null) whose record list still holds.
    SearchIndex(storage::CustomerList list, const SearchIndex* previous);

    const storage::CustomerList& list() const { return list_; }
    const RecordText& record(std::size_t position) const { return *records_[position]; }
    std::size_t size() const { return records_.size(); }

    // The blocks in file order; block i starts at blockStart(i).
    std::size_t blockCount() const { return blocks_.size(); }
    const Block& block(std::size_t i) const { return *blocks_[i]; }
    std::size_t blockStart(std::size_t i) const { return blockStarts_[i]; }

    // The field's values, worked out by the first caller that needs them.
    const FieldValues& fieldValues(FieldIndex field) const;

    // Records whose form was made for this index rather than taken over.
    std::size_t madeFresh() const { return madeFresh_; }
    // Blocks made for this index rather than taken over.
    std::size_t blocksMade() const { return blocksMade_; }
    // Bytes the index holds beyond the records themselves.
    std::size_t memoryBytes() const;

private:
    storage::CustomerList list_;
    std::vector<std::shared_ptr<const RecordText>> records_;
    std::vector<std::shared_ptr<const Block>> blocks_;
    std::vector<std::size_t> blockStarts_;
    std::size_t madeFresh_ = 0;
    std::size_t blocksMade_ = 0;
    mutable std::array<std::once_flag, models::kTextFields.size()> fieldOnce_;
    mutable std::array<std::unique_ptr<FieldValues>, models::kTextFields.size()> fields_;
};

}  // namespace find
