#pragma once
// The customer API operations. Each takes the response writer and the
// request and writes one complete reply; the handler keeps no state beyond
// the store it was built with and the search index of the store's latest
// snapshot, which only saves work.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "find/finder.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "storage/customer_storage.h"

namespace handlers {

class CustomerHandler {
public:
    // `finder` answers searches; handlers that share one share its index.
    explicit CustomerHandler(std::shared_ptr<storage::CustomerStorage> storage,
                             std::shared_ptr<find::Finder> finder = std::make_shared<find::Finder>());

    void GetCustomers(http::ResponseWriter& w, http::Request& r);
    void GetCustomerByID(http::ResponseWriter& w, http::Request& r);
    void CreateCustomer(http::ResponseWriter& w, http::Request& r);
    void UpdateCustomer(http::ResponseWriter& w, http::Request& r);
    void DeleteCustomer(http::ResponseWriter& w, http::Request& r);
    void ImportCustomers(http::ResponseWriter& w, http::Request& r);

private:
    std::shared_ptr<storage::CustomerStorage> storage;
    // Searches the store's snapshots; keeps the last one's index. Thread-safe.
    std::shared_ptr<find::Finder> finder_;
};

std::shared_ptr<CustomerHandler> NewCustomerHandler(std::shared_ptr<storage::CustomerStorage> storage);

}  // namespace handlers
