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
    server::run(config, serve.port, serve.host);
    // Serving only ends in failure; nothing is flushed or closed on the way out.
    _exit(1);
}
