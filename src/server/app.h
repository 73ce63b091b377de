#pragma once
// Start-up of the service: store, handler, routes, the front-end directory,
// the start line, then serving.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/handler.h"
#include "http/server.h"
#include "storage/customer_storage.h"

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

// The route table behind its cross-origin layer, and the store behind them
// (for finishing its saves on a stop).
struct Service {
    // Chooses each request's route and plan, once; what the server runs.
    http::Dispatcher dispatcher;
    // The same as one handler that dispatches and answers where it is
    // called, and the plan the dispatcher gives (for tests and tools).
    http::Handler handler;
    http::Planner planner;
    std::shared_ptr<storage::CustomerStorage> store;
};

// How long an orderly stop lets the requests in progress take before it cuts
// their connections, and how long it then waits for their handlers and the
// saves in flight before the process exits anyway.
inline constexpr std::chrono::seconds kStopGrace{10};
inline constexpr std::chrono::seconds kStopCutWait{1};

// Builds everything a request needs (creating the front-end directory when
// it is missing). Touches nothing else on disk.
Service buildApp(const AppConfig& config);
// The handler alone: every request then runs on the worker pool.
http::Handler buildService(const AppConfig& config);

// Server settings for the service: its dispatcher, and workers enough that a
// burst of changes can wait on one save together.
http::ServerOptions serverOptions(const Service& service);

// The entry point's whole life: start-up, the start line, serving on
// host:port (empty host: every interface), and the exit status the process
// ends with. Serving ends either in failure (logged; 1) or on SIGTERM or
// SIGINT (0): the orderly stop then closes the listener, answers the
// requests already begun (cutting, after kStopGrace, the connections still
// busy), finishes the saves in flight and removes the store's spare file,
// each step bounded, logging one line as it begins and one as it ends. After
// a stop it returns without waiting for threads still busy, so the caller
// must end the process at once (_exit).
int run(const AppConfig& config, std::uint16_t port, const std::string& host = "");

}  // namespace server
