#pragma once
// The customer API operations. Each takes the response writer and the
// request and writes one complete reply; the handler keeps no state beyond
// the store it was built with and the search index of the store's latest
// snapshot, which only saves work.
//
// Thread-safety: one handler serves all connections at once; every
// operation may run on any thread concurrently with the others.
// Lifetime: the handler shares ownership of the store and the finder. A
// list reply may keep the store's snapshot alive until the client has read
// it, never longer.
// Failures are replies, never exceptions: 400 with a message for a request
// the client can fix (malformed identifier path, body, form or upload), 404
// when GetCustomerByID finds no such record, 500 with the store's own
// message when the store fails. The import reads the whole upload before the store is
// touched, so a 400 stores nothing.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "find/finder.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "storage/customer_storage.h"
#include "util/env.h"

namespace handlers {

class CustomerHandler {
public:
    // `finder` answers searches; handlers that share one share its index.
    explicit CustomerHandler(std::shared_ptr<storage::CustomerStorage> storage,
                             std::shared_ptr<find::Finder> finder = std::make_shared<find::Finder>(),
                             util::Env& env = util::Env::Default());

    // A page of records (searched, filtered, sorted when the query asks).
    void GetCustomers(http::ResponseWriter& w, http::Request& r);
    // id: the record the path names, as the route took it from the path.
    void GetCustomerByID(http::ResponseWriter& w, http::Request& r, const std::string& id);
    void CreateCustomer(http::ResponseWriter& w, http::Request& r);
    void UpdateCustomer(http::ResponseWriter& w, http::Request& r, const std::string& id);
    void DeleteCustomer(http::ResponseWriter& w, http::Request& r, const std::string& id);
    // Records from an uploaded CSV or workbook (see import/upload.h); with
    // "preview" in the query it only shows what would be stored.
    void ImportCustomers(http::ResponseWriter& w, http::Request& r);

private:
    std::shared_ptr<storage::CustomerStorage> storage;
    // Searches the store's snapshots; keeps the last one's index. Thread-safe.
    std::shared_ptr<find::Finder> finder_;
    // Identifiers and creation times of new records; outlives the handler.
    util::Env& env_;
};

// Whether an import request's head lets it go on to its body: a query that
// parses strictly and a "Content-Type". When not, ImportCustomers answers
// 400 without reading the body.
bool importHeadAcceptable(const http::Request& r);

std::shared_ptr<CustomerHandler> NewCustomerHandler(std::shared_ptr<storage::CustomerStorage> storage);

}  // namespace handlers
