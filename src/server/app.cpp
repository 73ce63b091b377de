#include "server/app.h"

#include <sys/stat.h>

#include <cerrno>

#include "handlers/customer_handler.h"
#include "http/router.h"
#include "http/server.h"
#include "server/routes.h"
#include "storage/customer_storage.h"
#include "util/file_io.h"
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

}  // namespace

Service buildApp(const AppConfig& config) {
    storage::StoreOptions storeOptions;
    storeOptions.watchFile = config.watchDataFile;
    auto store = storage::NewCustomerStorage(config.dataFile, storeOptions);
    auto handler = handlers::NewCustomerHandler(store);
    auto router = std::make_shared<http::Router>();
    (void)router->handle("/api/customers", customersRoute(handler), customersPlan);
    (void)router->handle("/api/customers/", customerItemRoute(handler), customerItemPlan);
    auto exporter = std::make_shared<handlers::ExportHandler>(store);
    (void)router->handle("/api/customers.csv", exportRoute(exporter, false), exportPlan);
    (void)router->handle("/api/customers.xlsx", exportRoute(exporter, true), exportPlan);
    ensureFrontendDirectory(config.staticDir);
    (void)router->handle("/static/", staticRoute(config.staticDir), filePlan);
    (void)router->handle("/", indexRoute(config.staticDir), filePlan);
    Service service;
    service.handler = corsMiddleware([router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); });
    service.planner = corsPlanner([router](const http::Request& r) { return router->plan(r); });
    return service;
}

http::Handler buildService(const AppConfig& config) { return buildApp(config).handler; }

http::ServerOptions serverOptions(const Service& service) {
    http::ServerOptions options;
    options.planner = service.planner;
    // Changes wait on the disk in the workers; with 64 of them, 32 and more
    // concurrent changes can share one save. Idle threads cost little.
    options.workerThreads = 64;
    return options;
}

void run(const AppConfig& config, std::uint16_t port) {
    // Thousands of idle keep-alive connections need as many descriptors.
    (void)http::raiseOpenFileLimit();
    Service service = buildApp(config);
    util::logLine("Server starting on :" + std::to_string(port));
    http::ServerOptions options = serverOptions(service);
    http::Server server(std::move(service.handler), std::move(options));
    if (auto listening = server.listen("", port); !listening) {
        util::logLine(listening.error().message);
        return;
    }
    util::Error failure = server.serve();
    util::logLine(failure.message);
}

}  // namespace server
