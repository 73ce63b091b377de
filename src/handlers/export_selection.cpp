#include "handlers/export_selection.h"

namespace handlers {

ExportRows selectExportRows(const find::FindRequest& request, storage::CustomerList all, find::Finder& finder) {
    find::FindRequest selecting = request;
    selecting.facets.clear();
    selecting.wantsFacets = false;
    if (selecting.plain()) return ExportRows(std::move(all), std::nullopt);
    find::Selection selection = finder.select(all, selecting);
    return ExportRows(std::move(all), std::move(selection.positions));
}

}  // namespace handlers
