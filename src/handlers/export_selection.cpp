#include "handlers/export_selection.h"

namespace handlers {

util::Status forEachExportedRecord(const http::Request&, const storage::CustomerRecords& all,
                                   const ExportVisitor& visit) {
    for (const models::Customer& c : all) {
        if (auto st = visit(c); !st) return st;
    }
    return {};
}

}  // namespace handlers
