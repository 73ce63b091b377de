#pragma once
// Which records an export writes, and in what order: those the list's
// search and filters select, in the list's order (file order unless sorted).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "find/finder.h"
#include "find/request.h"
#include "models/customer.h"
#include "storage/customer_records.h"
#include "util/error.h"

namespace handlers {

// Called once per exported record; a failure stops the walk and is returned.
using ExportVisitor = std::function<util::Status(const models::Customer&)>;

// The records an export writes, in order, to be visited one at a time:
// the snapshot and, unless every record goes in file order, the positions
// the request picked. Holds the snapshot; shares nothing that changes, so
// it may move between threads, but one user at a time.
class ExportRows {
public:
    ExportRows(storage::CustomerList all, std::optional<std::vector<std::uint32_t>> positions)
        : all_(std::move(all)), positions_(std::move(positions)) {}

    std::size_t size() const { return positions_ ? positions_->size() : all_->size(); }

    // Row i's entry.
    const storage::StoredCustomer& entry(std::size_t i) const {
        return *all_->entries()[positions_ ? (*positions_)[i] : i];
    }

    // Row i's record, read without leaving it decoded in the store: an
    // export walks every record once, and records nobody has read yet stay
    // as the store holds them (see StoredCustomer::customerUnkept).
    const models::Customer& record(std::size_t i, models::Customer& scratch) const {
        return entry(i).customerUnkept(scratch);
    }

    // Starts loading what the rows a little ahead of row i will read, so
    // that a walk in order finds them in the cache: a walk over many
    // records otherwise waits on memory for each one's entry, record and
    // texts in turn. Call once per row, in order; it changes nothing.
    void prefetchAhead(std::size_t i) const;

private:
    storage::CustomerList all_;
    std::optional<std::vector<std::uint32_t>> positions_;
};

// The records the request selects from the snapshot, in export order. The
// caller leaves out the facets: a file has no place for them.
ExportRows selectExportRows(const find::FindRequest& request, storage::CustomerList all, find::Finder& finder);

}  // namespace handlers
