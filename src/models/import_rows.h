#pragma once
// The rows of one import, held compactly: each row's nine texts one after
// another in shared blocks of text, not as a record of nine strings each,
// so that an upload of many rows costs about the bytes of its texts.
//
// Thread-safety: const members may be called from any thread at once;
// appending needs the only access. Lifetime: what read() fills is the
// caller's; the rows live until the object goes.
#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/customer.h"

namespace models {

class ImportRows {
public:
    // The nine texts of a row in field order (models::kTextFields).
    using Texts = std::array<std::string_view, 9>;

    ImportRows() = default;
    // Rows of whole records, for callers that hold them already: each keeps
    // its texts, and its identifier and creation time where it has them.
    ImportRows(std::initializer_list<Customer> records);
    ImportRows(const std::vector<Customer>& records);  // NOLINT: converts on purpose
    explicit ImportRows(std::span<const Customer> records);
    ImportRows(ImportRows&&) noexcept = default;
    ImportRows& operator=(ImportRows&&) noexcept = default;
    // A copy of every row, laid out anew.
    ImportRows(const ImportRows& other);
    ImportRows& operator=(const ImportRows& other);

    // Adds a row of these texts, with no identifier and a zero time.
    void append(const Texts& texts);
    // Adds the record's texts, identifier and creation time.
    void append(const Customer& record);

    std::size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }

    // Row i as a record, written into `out` (whose strings keep their
    // room, so a record reused for many rows allocates little).
    void read(std::size_t i, Customer& out) const;
    // Row i as a new record.
    Customer operator[](std::size_t i) const;

private:
    // A row that came with an identifier or a time of its own.
    struct Given {
        std::size_t row;
        std::string id;
        util::Time createdAt;
    };
    static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

    char* room(std::size_t bytes);
    // Row i's bytes: its lengths and texts.
    std::string_view bytesOf(std::size_t i) const;

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;       // bytes used in the last block
    std::size_t capacity_ = 0;   // bytes the last block holds
    std::vector<const char*> starts_;  // row i: nine 32-bit lengths, then the texts
    std::vector<Given> given_;   // by row, ascending
};

}  // namespace models
