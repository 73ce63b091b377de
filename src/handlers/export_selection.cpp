#include "handlers/export_selection.h"

namespace handlers {

util::Status forEachExportedRecord(const find::FindRequest& request, const storage::CustomerList& all,
                                   find::Finder& finder, const ExportVisitor& visit) {
    find::FindRequest selecting = request;
    selecting.facets.clear();
    selecting.wantsFacets = false;
    if (selecting.plain()) {
        for (const models::Customer& c : *all) {
            if (auto st = visit(c); !st) return st;
        }
        return {};
    }
    const find::Selection selection = finder.select(all, selecting);
    for (std::uint32_t position : selection.positions) {
        if (auto st = visit((*all)[position]); !st) return st;
    }
    return {};
}

}  // namespace handlers
