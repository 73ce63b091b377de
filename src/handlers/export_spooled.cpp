#include "handlers/export_spooled.h"

#include "find/request.h"

namespace handlers {

std::optional<util::Result<ExportFile>> exportFromStoreWalk(storage::CustomerStorage& store, const http::Request& r,
                                                            ExportFileWriter write) {
    auto request = find::parseFindRequest(r.rawQuery);
    if (!request) return std::nullopt;
    request->facets.clear();
    request->wantsFacets = false;
    if (!store.WalksFound(*request)) return std::nullopt;
    const storage::ReadContext context{r.arrival};
    return write([&](const ExportVisitor& visit) -> util::Status {
        return store.ForEachFound(
            *request,
            [&](std::span<const models::Customer> batch) -> util::Status {
                for (const models::Customer& c : batch) {
                    if (auto st = visit(c); !st) return st;
                }
                return {};
            },
            context);
    });
}

}  // namespace handlers
