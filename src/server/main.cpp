#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "server/app.h"
#include "server/arguments.h"
#include "server/migrate.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = server::parseArguments(args);
    if (auto* bad = std::get_if<server::ArgumentError>(&parsed)) {
        const std::string text = bad->message + "\n" + server::usageText("customer-service");
        std::fputs(text.c_str(), stderr);
        return 2;
    }
    const server::Command& command = std::get<server::Command>(parsed);
    if (auto* migrate = std::get_if<server::MigrateCommand>(&command)) return server::runMigrate(*migrate);

    const auto& serve = std::get<server::ServeCommand>(command);
    server::AppConfig config;
    config.database = serve.database;
    // The exit status of a failure (1) or of an orderly stop (0). Nothing is
    // flushed or destroyed on the way out: threads may still be running.
    _exit(server::run(config, serve.port, serve.host));
}
