#pragma once
// The searchable form of one snapshot's records: runs of a few neighbouring
// records grouped into blocks that each carry a filter of the three-byte
// pieces of their case-folded text, so that a search skips every block that
// cannot hold one of its terms, and per text field each record's value id
// with a key per value that orders as the values collate, so that sorting
// and counting need no text. Blocks sit in segments of a few hundred
// records; record forms, blocks, segments and the value ids of a segment are
// made once and shared by every later snapshot that holds the same records,
// and a field's dictionary of values is handed on from one snapshot's index
// to the next, so a change costs only the records and segments it touched.
// Segments and the whole index also summarise which pieces they hold
// (find/piece_summary.h), so a term that occurs in few segments or none
// costs little more than looking up its pieces.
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

#include "find/piece_summary.h"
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
    // The places in the term of its two bytes least common in text (the
    // same place twice in a one-byte term): a text is scanned for places
    // where both match, and only there is the whole term compared.
    std::size_t rare_ = 0, rarer_ = 0;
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

    // Hints that the store's entry (stage 1, once this form is at hand),
    // the record (stage 2, once the entry is), then its texts (stage 3,
    // once the record is) will be read soon; a search reads records spread
    // over the heap, and waiting for each in turn costs more than reading.
    void prefetchEntry() const { __builtin_prefetch(entry_.get()); }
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
    // Hints that mayHold(pieces) will be asked soon (once the block itself
    // is at hand), so that searching many blocks need not wait for each.
    void prefetchFor(const std::vector<std::uint64_t>& pieces) const;
    std::size_t memoryBytes() const;

private:
    std::vector<std::shared_ptr<const RecordText>> records_;
    std::vector<std::uint64_t> bits_;
    std::uint64_t mask_ = 0;
};

// A run of a few hundred neighbouring records: their blocks, creation
// instants and a filter of the piece buckets their texts fill. Immutable;
// shared by every snapshot that holds the same run, so a change makes new
// segments only where it falls.
class Segment {
public:
    // Sets `buckets` to the distinct piece buckets of the records' texts.
    Segment(std::vector<std::shared_ptr<const Block>> blocks, std::vector<std::uint32_t>& buckets);

    const std::vector<std::shared_ptr<const Block>>& blocks() const { return blocks_; }
    std::size_t size() const { return instants_.size(); }
    // Each record's creation instant, in order.
    const std::vector<Instant>& instants() const { return instants_; }
    // False when no record of the segment can hold a term with these pieces.
    bool mayHold(const std::vector<std::uint64_t>& pieces) const;
    // The distinct piece buckets of the records' texts, worked out again
    // (for the counts of a snapshot the segment leaves).
    std::vector<std::uint32_t> buckets() const;
    std::size_t memoryBytes() const;

private:
    std::vector<std::shared_ptr<const Block>> blocks_;
    std::vector<Instant> instants_;
    BucketFilter filter_;
};

// Value keys of a field by value id, in fixed-size chunks shared between
// snapshots until a change rewrites one.
inline constexpr std::size_t kKeyChunkValues = 1024;
using KeyChunk = std::array<std::uint32_t, kKeyChunkValues>;

class ValueDictionary;

// One text field's values across a snapshot: each record's value as an id
// that names the exact value, and for each id a key that orders as the
// values collate (values that collate equal have equal keys). Keys are
// sparse, so a new value usually slots in between two others without
// renumbering any. Immutable.
class FieldColumn {
public:
    // The value ids of the records of segment s, in order.
    const std::vector<std::uint32_t>& ids(std::size_t segment) const { return *runs_[segment]; }
    std::uint32_t key(std::uint32_t id) const { return (*keys_[id / kKeyChunkValues])[id % kKeyChunkValues]; }
    // Ids are below this.
    std::uint32_t idCount() const { return idCount_; }
    std::size_t memoryBytes() const;

private:
    friend class SearchIndex;
    std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> runs_;  // by segment
    std::vector<std::shared_ptr<const KeyChunk>> keys_;
    std::uint32_t idCount_ = 0;
};

// Every record of one snapshot in its searchable form, in file order, cut
// into segments. Immutable but for the field columns, which are made once
// each on first use; safe to share between threads. Holds the snapshot's
// record list.
//
// The index of the next snapshot is made from this one: the two lists are
// compared from both ends, and only the segments where they differ are made
// again; the other segments, the value ids of their records and the value
// dictionaries are taken over, and the bucket counts are copied (sharing
// their storage) and corrected for the segments left and made, so the step
// costs in proportion to the change (beyond one pass comparing the two
// lists' record pointers).
class SearchIndex {
public:
    // The index of list, reusing every segment, block, record form and field
    // dictionary of previous (which may be null) that still holds. Each
    // index hands its dictionaries on to one later index only.
    SearchIndex(storage::CustomerList list, const SearchIndex* previous);
    ~SearchIndex();

    const storage::CustomerList& list() const { return list_; }
    std::size_t size() const { return list_->size(); }

    // The segments in file order; segment i starts at segmentStart(i).
    std::size_t segmentCount() const { return segments_.size(); }
    const Segment& segment(std::size_t i) const { return *segments_[i]; }
    // False when no record of the snapshot can hold a term with these
    // pieces; costs a look-up per piece.
    bool mayHold(const std::vector<std::uint64_t>& pieces) const;
    std::size_t segmentStart(std::size_t i) const { return segmentStarts_[i]; }
    std::size_t blockCount() const { return blockCount_; }

    // The field's values: carried over from the previous index, or worked
    // out by the first caller that needs them.
    const FieldColumn& column(FieldIndex field) const;

    // Records whose form was made for this index rather than taken over.
    std::size_t madeFresh() const { return madeFresh_; }
    // Blocks made for this index rather than taken over.
    std::size_t blocksMade() const { return blocksMade_; }
    // Segments made for this index rather than taken over.
    std::size_t segmentsMade() const { return segmentsMade_; }
    // Fields whose values were carried over from the previous index.
    std::size_t fieldsCarried() const { return fieldsCarried_; }
    // Bytes the index holds beyond the records themselves, counting what it
    // shares with other indexes.
    std::size_t memoryBytes() const;
    // Bytes of text the index searches: the nine text fields of every record.
    std::size_t textBytes() const;

private:
    // Previous segments [first, last) whose records the new list replaces
    // by its records [from, from + count).
    struct Region {
        std::size_t first = 0, last = 0;
        std::size_t from = 0, count = 0;
    };
    // Where this index's list differs from the previous one's, in order.
    std::vector<Region> changedRegions(const SearchIndex& previous) const;
    void buildAll();
    std::unique_ptr<FieldColumn> buildColumn(FieldIndex field) const;

    storage::CustomerList list_;
    std::vector<std::shared_ptr<const Segment>> segments_;
    std::vector<std::size_t> segmentStarts_;  // one more than segments: the last is the size
    // By piece bucket: how many of the segments fill it.
    BucketCounts buckets_;
    std::size_t blockCount_ = 0;
    std::size_t madeFresh_ = 0;
    std::size_t blocksMade_ = 0;
    std::size_t segmentsMade_ = 0;
    std::size_t fieldsCarried_ = 0;
    mutable std::array<std::once_flag, models::kTextFields.size()> fieldOnce_;
    mutable std::array<std::unique_ptr<FieldColumn>, models::kTextFields.size()> fields_;
    // Set once fields_[i] is made, for a later index to read without waiting.
    mutable std::array<std::atomic<const FieldColumn*>, models::kTextFields.size()> ready_{};
    // The dictionaries behind the ready fields, until a later index takes them.
    mutable std::mutex dictionaryMutex_;
    mutable std::array<std::shared_ptr<ValueDictionary>, models::kTextFields.size()> dictionaries_;
};

}  // namespace find
