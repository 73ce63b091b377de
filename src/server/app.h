#pragma once
// Start-up of the service: store, handler, routes, the front-end directory,
// the start line, then serving.
#include <cstdint>
#include <string>

#include "http/handler.h"
#include "http/server.h"

namespace server {

struct AppConfig {
    std::string dataFile = "./data/customers.json";
    std::string staticDir = "./frontend";
    // Off: the store reads its file whole on every operation instead of
    // watching it for changes.
    bool watchDataFile = true;
    // A libpq connection string: the records live in that PostgreSQL
    // database instead of the data file. Empty: the data file.
    std::string database;
};

// The cross-origin-wrapped router and the plan of each request.
struct Service {
    http::Handler handler;
    http::Planner planner;
};

// Builds everything a request needs (creating the front-end directory when
// it is missing). Touches nothing else on disk.
Service buildApp(const AppConfig& config);
// The handler alone: every request then runs on the worker pool.
http::Handler buildService(const AppConfig& config);

// Server settings for the service: its plans, and workers enough that a
// burst of changes can wait on one save together.
http::ServerOptions serverOptions(const Service& service);

// The entry point's whole life: start-up, the start line, serving on
// host:port (empty host: every interface). Returns only when serving failed,
// after logging the failure; the caller exits with status 1.
void run(const AppConfig& config, std::uint16_t port, const std::string& host = "");

}  // namespace server
