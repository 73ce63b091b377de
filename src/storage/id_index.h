#pragma once
// Where the first record with each identifier stands: an open-addressing
// table of positions, cheap to build and to copy (one flat array, no node
// per record), so a store can carry it from one state to the next.
//
// Thread-safety: a value type without locks. find() on one index may run on
// any number of threads at once; of() and addFrom() make or change an index
// that no other thread uses yet. Lifetime: the index holds positions, not
// records; it answers only for the entries it was made for (or those plus
// what was appended and added). Errors: none; an index holds fewer than
// 2^32 records (positions are kept in 32 bits).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/customer_records.h"

namespace storage {

class IdIndex {
public:
    // The index of every record of `entries` (none may be null).
    static IdIndex of(const std::vector<StoredCustomerPtr>& entries);

    // Position of the first record of `entries` with this identifier;
    // `entries` must be the records the index was made for.
    std::optional<std::size_t> find(const std::vector<StoredCustomerPtr>& entries, std::string_view id) const;

    // Adds the records from position `from` on, which were appended to the
    // records the index was made for; an identifier already present keeps
    // its earlier position.
    void addFrom(const std::vector<StoredCustomerPtr>& entries, std::size_t from);

private:
    struct Slot {
        std::uint32_t position = 0;  // position + 1; 0 when free
        std::uint32_t hash = 0;      // high bits of the identifier's hash, to skip most comparisons
    };

    void resize(std::size_t count);
    void insert(const std::vector<StoredCustomerPtr>& entries, std::size_t position);

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

}  // namespace storage
