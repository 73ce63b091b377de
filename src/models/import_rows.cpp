/*
 * Packs each row into one run of bytes inside blocks that stay where they were allocated.
 * Appending takes space from room() and notes its address in starts_; reading walks the row's
 * lengths from that address to find where each text begins. Identifiers and creation times stay
 * out of the blocks: they go to given_ under their row number, and read() joins them back in.
 */
#include "models/import_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "models/customer_fields.h"

namespace models {

namespace {

constexpr std::size_t kLengths = kTextFields.size() * sizeof(std::uint32_t);

// The views point into record, so they hold only while it lives unchanged.
ImportRows::Texts textsOf(const Customer& record) {
    ImportRows::Texts texts;
    for (std::size_t i = 0; i < kTextFields.size(); ++i) texts[i] = record.*kTextFields[i].member;
    return texts;
}

}  // namespace

ImportRows::ImportRows(std::initializer_list<Customer> records) : ImportRows(std::span<const Customer>(records)) {}

ImportRows::ImportRows(const std::vector<Customer>& records) : ImportRows(std::span<const Customer>(records)) {}

ImportRows::ImportRows(std::span<const Customer> records) {
    starts_.reserve(records.size());
    for (const Customer& record : records) append(record);
}

// Row numbers stay the same, so given_ is copied as it is; starts_ must be rebuilt, since its
// pointers lead into the other object's blocks.
ImportRows::ImportRows(const ImportRows& other) : given_(other.given_) {
    starts_.reserve(other.size());
    for (std::size_t i = 0; i < other.size(); ++i) {
        const std::string_view row = other.bytesOf(i);
        char* at = room(row.size());
        std::memcpy(at, row.data(), row.size());
        starts_.push_back(at);
    }
}

ImportRows& ImportRows::operator=(const ImportRows& other) {
    // The copy is complete before anything here is replaced, so a failed allocation leaves the
    // rows as they were.
    if (this != &other) *this = ImportRows(other);
    return *this;
}

std::string_view ImportRows::bytesOf(std::size_t i) const {
    std::size_t bytes = kLengths;
    for (std::size_t k = 0; k < kTextFields.size(); ++k) {
        std::uint32_t length;
        // Rows are packed without padding, so a length may be unaligned and is copied out: after a
        // row with 5 bytes of text, the next starts 36 + 5 = 41 bytes on.
        std::memcpy(&length, starts_[i] + k * sizeof length, sizeof length);
        bytes += length;
    }
    return {starts_[i], bytes};
}

char* ImportRows::room(std::size_t bytes) {
    // Only the last block is filled; what an earlier one had left stays unused, because a row must
    // lie in one piece.
    if (blocks_.empty() || capacity_ - used_ < bytes) {
        // A row larger than a block gets a block of its own size.
        capacity_ = std::max(kBlockSize, bytes);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
        used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    used_ += bytes;
    return at;
}

void ImportRows::append(const Texts& texts) {
    std::size_t bytes = kLengths;
    for (std::string_view t : texts) bytes += t.size();
    char* at = room(bytes);
    starts_.push_back(at);
    char* text = at + kLengths;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Texts come from one upload, far below 4 GiB each.
        const auto length = static_cast<std::uint32_t>(
            std::min<std::size_t>(texts[i].size(), std::numeric_limits<std::uint32_t>::max()));
        std::memcpy(at + i * sizeof length, &length, sizeof length);
        if (length != 0) std::memcpy(text, texts[i].data(), length);  // a default view has no data
        text += length;
    }
}

void ImportRows::append(const Customer& record) {
    if (!record.ID.empty() || record.CreatedAt != Customer{}.CreatedAt) {
        // Noted before the row is appended, while starts_.size() is still its number; this also
        // keeps given_ ascending for the search in read().
        given_.push_back(Given{starts_.size(), record.ID, record.CreatedAt});
    }
    append(textsOf(record));
}

void ImportRows::read(std::size_t i, Customer& out) const {
    const char* at = starts_[i];
    const char* text = at + kLengths;
    for (std::size_t k = 0; k < kTextFields.size(); ++k) {
        std::uint32_t length;
        std::memcpy(&length, at + k * sizeof length, sizeof length);
        (out.*kTextFields[k].member).assign(text, length);
        text += length;
    }
    // With given rows 2 and 7, asking for row 5 lands on 7, which does not match, so the row has
    // no identifier.
    const auto given = std::lower_bound(given_.begin(), given_.end(), i,
                                        [](const Given& g, std::size_t row) { return g.row < row; });
    if (given != given_.end() && given->row == i) {
        out.ID = given->id;
        out.CreatedAt = given->createdAt;
    } else {
        // A reused record may still hold the previous row's identifier and time.
        out.ID.clear();
        out.CreatedAt = Customer{}.CreatedAt;
    }
}

Customer ImportRows::operator[](std::size_t i) const {
    Customer out;
    read(i, out);
    return out;
}

}  // namespace models
