#pragma once
// The command line of the service: how it is started and what it serves from.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace server {

// Serve requests. An empty database keeps the records in the data file.
struct ServeCommand {
    std::string database;  // libpq connection URI or keyword string
    std::string host;      // empty: every interface
    std::uint16_t port = 8080;
};

// Copy the records of a data file into a database, then exit.
struct MigrateCommand {
    std::string from;
    std::string database;
};

using Command = std::variant<ServeCommand, MigrateCommand>;

// What the arguments after the program name ask for; the error is the
// message to show before the usage text (an unknown or malformed argument).
// Each option may be written "--name value" or "--name=value".
struct ArgumentError {
    std::string message;
};
std::variant<Command, ArgumentError> parseArguments(const std::vector<std::string>& args);

// "[host]:port" as --listen takes it: a host name, an IPv4 address or a
// bracketed IPv6 address (or nothing), a colon, and a port from 1 to 65535.
bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port);

// The usage text, ending in a line feed.
std::string usageText(const std::string& program);

}  // namespace server
