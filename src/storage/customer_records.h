#pragma once
// The records of one state of the data file, shared between states: a
// change makes new entries only for the records it touches, and every
// other entry is the same object in the old state and the new one.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/customer.h"
#include "models/customer_json.h"
#include "util/error.h"

namespace storage {

// One record as the data file holds it.
//
// An entry made for an element of the data file holds only that element's
// text (a view into a text it shares: the file as read, or its own) and
// decodes the record from it on first use, keeping it; an entry made from
// a record (a file laid out by another program, a database row, a test)
// holds the record itself. Either way the record never changes once the
// entry is shared.
//
// Thread-safety: the const members may be called from any thread at once.
// Lifetime: what they hand out lives as long as the entry.
struct StoredCustomer {
    // An entry holding an empty record, to be filled in through customer()
    // before it is shared.
    StoredCustomer();
    // An entry holding this record and no element.
    explicit StoredCustomer(models::Customer record);
    // An entry for `element`, a view into `text` (which it keeps alive): an
    // element of the store's layout ("  {\n    \"id\": ...\n  }") that the
    // data-file decoder accepts; null `text`: `element` is copied.
    StoredCustomer(std::shared_ptr<const std::string> text, std::string_view element);
    // The same, given where the element's values lie (as
    // models::appendCustomerIndented finds them while writing it).
    StoredCustomer(std::shared_ptr<const std::string> text, std::string_view element, models::ElementValueEnds ends)
        : text_(std::move(text)), element_(element), ends_(ends) {}
    // An entry for `element`, a view into a text that the entry's owner
    // keeps alive as long as the entry (one block holding the entries of a
    // whole file beside its text).
    struct Unowned {};
    StoredCustomer(Unowned, std::string_view element, models::ElementValueEnds ends) : element_(element), ends_(ends) {}
    StoredCustomer(const StoredCustomer&) = delete;
    StoredCustomer& operator=(const StoredCustomer&) = delete;
    ~StoredCustomer();

    // The record, exactly as a read of its element gives it back.
    const models::Customer& customer() const {
        if (const models::Customer* made = record_.load(std::memory_order_acquire)) [[likely]] return *made;
        return decode();
    }
    // The same, to fill in an entry made from a record before it is shared.
    models::Customer& customer() { return const_cast<models::Customer&>(std::as_const(*this).customer()); }

    // The record when the entry holds it already (given, or decoded by an
    // earlier reader); null otherwise. Never decodes.
    const models::Customer* held() const { return record_.load(std::memory_order_acquire); }

    // The record without keeping it: the one held, or else the element
    // decoded into `scratch`, which is then what is returned. For a walk
    // over many records that must not leave them all decoded behind it.
    const models::Customer& customerUnkept(models::Customer& scratch) const;

    // Its identifier, without decoding the whole record when the element
    // holds it verbatim (no escape sequence), as nearly all do.
    std::string_view id() const;

    // Its element in the data file; empty when the file was laid out by
    // another program and has not been rewritten.
    std::string_view element() const { return element_; }

    // The texts of its element, read in place, as models::elementTextsInPlace
    // gives them, from where the entry found them when it was made; false
    // when that function does not read the element (or there is none).
    bool textsInPlace(models::ElementTexts& out) const {
        return ends_.known() ? ends_.texts(element_, out)
                             : element_.size() > models::ElementValueEnds::kLongestElement &&
                                   models::elementTextsInPlace(element_, out);
    }

    // The record in the compact reply form, made by the first reply that
    // needs it and kept, since the record never changes; null when the
    // record has no text form.
    const std::string* compact() const;

private:
    // Decodes the record on first use and keeps it.
    const models::Customer& decode() const;
    // The record its element decodes to, not kept.
    models::Customer decodeElement() const;

    std::shared_ptr<const std::string> text_;  // holds element_; null when the owner does
    std::string_view element_;
    models::ElementValueEnds ends_;  // where element_'s values lie
    // The record: given, or decoded by the first reader that needs it.
    mutable std::atomic<const models::Customer*> record_{nullptr};
    mutable std::atomic<const std::string*> compact_{nullptr};
};
using StoredCustomerPtr = std::shared_ptr<const StoredCustomer>;

// Every record of one state of the file, in file order; never changed once
// handed out.
class CustomerRecords {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = models::Customer;
        using difference_type = std::ptrdiff_t;
        using pointer = const models::Customer*;
        using reference = const models::Customer&;

        const_iterator() = default;
        explicit const_iterator(std::vector<StoredCustomerPtr>::const_iterator it) : it_(it) {}

        reference operator*() const { return (*it_)->customer(); }
        pointer operator->() const { return &(*it_)->customer(); }
        reference operator[](difference_type n) const { return it_[n]->customer(); }
        const_iterator& operator++() { ++it_; return *this; }
        const_iterator operator++(int) { auto old = *this; ++it_; return old; }
        const_iterator& operator--() { --it_; return *this; }
        const_iterator operator--(int) { auto old = *this; --it_; return old; }
        const_iterator& operator+=(difference_type n) { it_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { it_ -= n; return *this; }
        friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
        friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
        friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.it_ - b.it_; }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;
        friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

    private:
        std::vector<StoredCustomerPtr>::const_iterator it_;
    };
    using iterator = const_iterator;
    using value_type = models::Customer;
    using size_type = std::size_t;

    CustomerRecords() = default;
    explicit CustomerRecords(std::vector<StoredCustomerPtr> entries) : entries_(std::move(entries)) {}

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const models::Customer& operator[](std::size_t i) const { return entries_[i]->customer(); }
    const models::Customer& at(std::size_t i) const { return entries_.at(i)->customer(); }
    const models::Customer& front() const { return entries_.front()->customer(); }
    const models::Customer& back() const { return entries_.back()->customer(); }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }

    const std::vector<StoredCustomerPtr>& entries() const { return entries_; }

    friend bool operator==(const CustomerRecords& a, const std::vector<models::Customer>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::vector<StoredCustomerPtr> entries_;
};

// The entries of a data file's text, which the file decoder accepted or
// not. When the text is exactly the store's layout of its records
// (models::kFileOpen + elements joined by kFileSeparator + kFileClose, or
// kFileEmpty), `layoutKnown` is set and every entry is a view into the
// text, shared; otherwise each entry holds its record and no element.
// The views are made in one array that holds the text too: no heap block
// per record; an entry kept keeps the whole array and text alive.
struct LoadedRecords {
    std::vector<StoredCustomerPtr> entries;
    bool layoutKnown = false;
};
util::Result<LoadedRecords> loadRecords(std::shared_ptr<const std::string> content);

// The entry for a record about to be written: its element, from which the
// record reads back as a later read of the file gives it (texts that are
// not valid UTF-8 and zone offsets of seconds come back in their written
// forms). Fails when the record has no text form.
util::Result<StoredCustomerPtr> makeStoredCustomer(const models::Customer& record);

// Makes entries as makeStoredCustomer does, writing their elements one
// after another into shared blocks of text instead of one text each: for
// the many records of an import, few large blocks and no small ones among
// them. Not thread-safe; the entries it made outlive it.
class ElementWriter {
public:
    util::Result<StoredCustomerPtr> make(const models::Customer& record);

private:
    static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
    std::shared_ptr<std::string> block_;  // never grows past its reserve: views into it stay valid
    std::string element_;                 // reused
};

}  // namespace storage
