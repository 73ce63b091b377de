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
#include <vector>

#include "models/customer.h"

namespace storage {

// One record as the data file holds it.
struct StoredCustomer {
    StoredCustomer() = default;
    StoredCustomer(const StoredCustomer&) = delete;
    StoredCustomer& operator=(const StoredCustomer&) = delete;
    ~StoredCustomer() { delete compact_.load(std::memory_order_relaxed); }

    models::Customer customer;
    // Its element in the data file ("  {\n    \"id\": ...\n  }"); empty when
    // the file was laid out by another program and has not been rewritten.
    std::string element;

    // The record in the compact reply form, made by the first reply that
    // needs it and kept, since the record never changes; null when the
    // record has no text form.
    const std::string* compact() const;

private:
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

        reference operator*() const { return (*it_)->customer; }
        pointer operator->() const { return &(*it_)->customer; }
        reference operator[](difference_type n) const { return it_[n]->customer; }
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
    const models::Customer& operator[](std::size_t i) const { return entries_[i]->customer; }
    const models::Customer& at(std::size_t i) const { return entries_.at(i)->customer; }
    const models::Customer& front() const { return entries_.front()->customer; }
    const models::Customer& back() const { return entries_.back()->customer; }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }

    const std::vector<StoredCustomerPtr>& entries() const { return entries_; }

    friend bool operator==(const CustomerRecords& a, const std::vector<models::Customer>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::vector<StoredCustomerPtr> entries_;
};

}  // namespace storage
