#pragma once
// Which records of a snapshot a list request selects, in which order, and
// the counts of their field values. Writing the reply is the caller's job.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "find/request.h"
#include "find/search_index.h"
#include "storage/customer_storage.h"

namespace find {

struct FacetCount {
    std::string_view value;  // points into the snapshot's record
    std::int64_t count = 0;
};

struct FacetResult {
    FieldIndex field = 0;
    // Largest count first; equal counts in root collation order.
    std::vector<FacetCount> counts;
};

struct Selection {
    // Positions in the snapshot of the selected records, in reply order.
    std::vector<std::uint32_t> positions;
    // One per requested facet field, in the order asked.
    std::vector<FacetResult> facets;
};

// Answers list requests over snapshots of the store. It keeps the search
// index of the last snapshot it was asked about and carries the work done
// for records that the next snapshot shares with it, so a change costs the
// work for the records it touched.
//
// Thread-safe: select may be called from any number of threads at once.
// A Selection's views point into the snapshot's records and stay valid as
// long as the caller holds the snapshot.
class Finder {
public:
    Selection select(const storage::CustomerList& list, const FindRequest& request);

    // The index for this snapshot, made from the last one's; for tests and
    // benchmarks.
    std::shared_ptr<const SearchIndex> indexFor(const storage::CustomerList& list);

private:
    std::mutex mutex_;  // guards last_ and serialises index updates
    std::shared_ptr<const SearchIndex> last_;
};

}  // namespace find
