/*
 * Feeds a file writer from the store's own walk, splitting its batches into single-record visits.
 */
#include "handlers/export_spooled.h"

namespace handlers {

std::optional<util::Result<ExportFile>> exportFromStoreWalk(storage::CustomerStorage& store,
                                                            const find::FindRequest& request,
                                                            const storage::ReadContext& context,
                                                            ExportFileWriter write) {
    // Empty makes the handler fall back to a snapshot; a failed write is a filled optional holding
    // an error.
    if (!store.WalksFound(request)) return std::nullopt;
    return write([&](const ExportVisitor& visit) -> util::Status {
        return store.ForEachFound(
            request,
            [&](std::span<const models::Customer> batch) -> util::Status {
                for (const models::Customer& c : batch) {
                    // A full sheet, for example, stops the batch here.
                    if (auto st = visit(c); !st) return st;
                }
                return {};
            },
            context);
    });
}

}  // namespace handlers
