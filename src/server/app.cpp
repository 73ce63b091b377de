#include "server/app.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "handlers/customer_handler.h"
#include "http/router.h"
#include "http/server.h"
#include "server/routes.h"
#include "storage/customer_storage.h"
#include "storage/pg_customer_storage.h"
#include "util/directory.h"
#include "util/log.h"

namespace server {

namespace {

// Creates dir (with parents, mode 0755 less the umask) only when it does not
// exist; any other state of the path is left alone, and failures are ignored.
void ensureFrontendDirectory(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
    // Not std::filesystem: it creates with 0777, which a zero umask leaves open.
    (void)util::makeDirAll(dir, 0755);
}

std::shared_ptr<storage::CustomerStorage> makeStore(const AppConfig& config) {
    if (!config.database.empty()) return std::make_shared<storage::PgCustomerStorage>(config.database);
    storage::StoreOptions storeOptions;
    storeOptions.watchFile = config.watchDataFile;
    return storage::NewCustomerStorage(config.dataFile, storeOptions);
}

}  // namespace

Service buildApp(const AppConfig& config) {
    auto store = makeStore(config);
    // The list and the exports share one finder, so one search index.
    auto finder = std::make_shared<find::Finder>();
    ensureFrontendDirectory(config.staticDir);
    RouteTargets targets;
    targets.customers = std::make_shared<handlers::CustomerHandler>(store, finder);
    targets.exports = std::make_shared<handlers::ExportHandler>(store, finder);
    targets.staticDir = config.staticDir;
    // A database answers over the network: its routes never run inline.
    targets.storeMayBlock = !config.database.empty();
    auto router = std::make_shared<http::Router>();
    for (http::Route& route : serviceRoutes(targets)) {
        // The table is fixed: a route it cannot take is a mistake in it.
        if (auto added = router->handle(std::move(route)); !added) {
            util::logLine("route table: " + added.error().message);
            std::abort();
        }
    }
    Service service;
    service.store = store;
    service.dispatcher = withCrossOrigin(router);
    service.handler = [dispatch = service.dispatcher](http::ResponseWriter& w, http::Request& r) { dispatch(r).run(w, r); };
    service.planner = [dispatch = service.dispatcher](const http::Request& r) { return dispatch(r).plan(); };
    return service;
}

http::Handler buildService(const AppConfig& config) { return buildApp(config).handler; }

http::ServerOptions serverOptions(const Service& service) {
    http::ServerOptions options;
    options.dispatcher = service.dispatcher;
    // Changes wait on the disk in the workers; with 64 of them, 32 and more
    // concurrent changes can share one save. Idle threads cost little.
    options.workerThreads = 64;
    return options;
}

namespace {

std::string signalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "signal " + std::to_string(signal);
    }
}

std::string plural(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace

int run(const AppConfig& config, std::uint16_t port, const std::string& host) {
    // Thousands of idle keep-alive connections need as many descriptors.
    (void)http::raiseOpenFileLimit();
    Service service = buildApp(config);
    if (!config.database.empty()) util::logLine("Records in PostgreSQL: " + storage::describeConnection(config.database));
    util::logLine("Server starting on " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                  std::to_string(port));
    http::ServerOptions options = serverOptions(service);
    std::atomic<int> stopSignal{0};  // outlives the server, whose callback sets it
    auto server = std::make_unique<http::Server>(std::move(service.handler), std::move(options));
    // Handled from before the port opens: whoever sees the service answer
    // may stop it at once.
    http::Server* serving = server.get();
    if (auto handled = server->handleSignals({SIGTERM, SIGINT}, [serving, &stopSignal](int signal) {
            // The first one stops the service; later ones change nothing.
            int none = 0;
            if (!stopSignal.compare_exchange_strong(none, signal)) return;
            util::logLine("Server stopping on " + signalName(signal) + ": finishing the requests in progress");
            serving->beginShutdown();
        });
        !handled) {
        util::logLine(handled.error().message);
        return 1;
    }
    if (auto listening = server->listen(host, port); !listening) {
        util::logLine(listening.error().message);
        return 1;
    }
    util::Error failure = server->serve();
    if (stopSignal.load() == 0) {
        util::logLine(failure.message);
        return 1;
    }

    const auto deadline = std::chrono::steady_clock::now() + kStopGrace + kStopCutWait;
    const http::Server::ShutdownOutcome outcome = server->shutdown(kStopGrace, kStopCutWait);
    const bool saved = service.store->finishSaves(deadline);
    std::string line = "Server stopped";
    if (outcome.cut > 0) {
        line += "; " + plural(outcome.cut, "connection") + " still busy after " + std::to_string(kStopGrace.count()) +
                (outcome.cut == 1 ? "s was cut" : "s were cut");
    }
    if (outcome.unfinished > 0) line += "; " + plural(outcome.unfinished, "request") + " still being handled abandoned";
    if (!saved) line += "; saves still in progress were abandoned";
    util::logLine(line);
    // Handlers that outlived the bound may still hold the server's threads:
    // the process ends without waiting for them, or destroying what they use.
    (void)server.release();
    return 0;
}

}  // namespace server
