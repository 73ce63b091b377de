#pragma once
// Start-up of the service: store, handler, routes, the front-end directory,
// the start line, then serving.
#include <cstdint>
#include <string>

#include "http/handler.h"

namespace server {

struct AppConfig {
    std::string dataFile = "./data/customers.json";
    std::string staticDir = "./frontend";
    // Off: the store reads its file whole on every operation instead of
    // watching it for changes.
    bool watchDataFile = true;
};

// Builds everything a request needs (creating the front-end directory when
// it is missing) and returns the cross-origin-wrapped router. Touches
// nothing else on disk.
http::Handler buildService(const AppConfig& config);

// The entry point's whole life: start-up, the start line, serving on port.
// Returns only when serving failed, after logging the failure; the caller
// exits with status 1.
void run(const AppConfig& config, std::uint16_t port);

}  // namespace server
