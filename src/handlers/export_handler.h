#pragma once
// The export operations: every selected record of one snapshot as a CSV or
// workbook download. The CSV is made while it is sent, one buffer at a
// time as the client takes it; the workbook is built on disk and sent from
// there. Either way an export holds one snapshot and at most one buffer or
// one file, never the file's bytes in memory, and a client that stops
// reading holds only its connection and those.
// The list's search, filters and sort select and order the records (its
// paging and facets do not apply); an unknown sort key is the list's 400.
// Thread-safe; keeps no state beyond the store and the shared finder.
#include <memory>

#include "find/finder.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "storage/customer_storage.h"

namespace handlers {

class ExportHandler {
public:
    ExportHandler(std::shared_ptr<storage::CustomerStorage> storage, std::shared_ptr<find::Finder> finder);

    // 200 with the file as an attachment named "customers-<UTC date>.csv";
    // 500 with the message when the store cannot be read or the file made.
    void ExportCsv(http::ResponseWriter& w, http::Request& r);
    // The same as a workbook, "customers-<UTC date>.xlsx".
    void ExportWorkbook(http::ResponseWriter& w, http::Request& r);

private:
    std::shared_ptr<storage::CustomerStorage> storage_;
    std::shared_ptr<find::Finder> finder_;
};

}  // namespace handlers
