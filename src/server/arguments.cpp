/*
 * Turns the argument list into a serve or a migrate command, or into the message of the first
 * problem found. A leading "migrate" picks the copying command; anything else is read as serving
 * options. Both loops step through the list with an index that the option reader moves past what
 * it consumed, so neither loop increments it itself. A listen address is split and checked by its
 * own parser before the serve command takes it.
 */
#include "server/arguments.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace server {

namespace {

// Reads option `name` at args[i] ("--name value" or "--name=value");
// advances i past it. nullopt: args[i] is another argument. A missing or
// empty value is an error.
std::optional<std::variant<std::string, ArgumentError>> optionValue(const std::vector<std::string>& args,
                                                                     std::size_t& i, std::string_view name) {
    std::string_view arg = args[i];
    if (!arg.starts_with(name)) return std::nullopt;
    // What follows the name decides the form: nothing, "=value", or other text as in
    // "--databases", which is a different argument and leaves i where it was.
    std::string_view rest = arg.substr(name.size());
    std::string value;
    if (rest.empty()) {
        if (i + 1 >= args.size()) return ArgumentError{std::string(name) + " needs a value"};
        value = args[i + 1];
        i += 2;
    } else if (rest.front() == '=') {
        value = std::string(rest.substr(1));
        i += 1;
    } else {
        return std::nullopt;
    }
    // Catches both "--from=" and an empty next argument, so callers can read an empty field as an
    // option not given.
    if (value.empty()) return ArgumentError{std::string(name) + " needs a value"};
    return value;
}

ArgumentError unknown(const std::string& arg) { return ArgumentError{"unknown argument: " + arg}; }

}  // namespace

bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port) {
    // The last colon separates the port, since an IPv6 host has its own: "[::1]:8080" gives
    // "[::1]" and "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string_view h = std::string_view(text).substr(0, colon);
    std::string_view p = std::string_view(text).substr(colon + 1);
    if (h.starts_with('[')) {
        // The size check refuses "[]", which has no address inside.
        if (!h.ends_with(']') || h.size() < 3) return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string_view::npos || h.find(']') != std::string_view::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    if (p.empty() || p.size() > 5) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The end check refuses trailing text such as "80x", and the range check refuses 0 and 99999.
    if (ec != std::errc() || end != p.data() + p.size() || value < 1 || value > 65535) return false;
    // Written only once everything has passed, so a refused text leaves the caller's host and port
    // unchanged.
    host = std::string(h);
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::variant<Command, ArgumentError> parseArguments(const std::vector<std::string>& args) {
    std::size_t i = 0;
    // Recognised only in first place; later on the word is an unknown argument.
    if (!args.empty() && args[0] == "migrate") {
        MigrateCommand migrate;
        for (i = 1; i < args.size();) {
            if (auto v = optionValue(args, i, "--from")) {
                if (auto* e = std::get_if<ArgumentError>(&*v)) return *e;
                // A repeated option replaces the earlier value.
                migrate.from = std::get<std::string>(*v);
            } else if (auto v = optionValue(args, i, "--database")) {
                if (auto* e = std::get_if<ArgumentError>(&*v)) return *e;
                migrate.database = std::get<std::string>(*v);
            } else {
                return unknown(args[i]);
            }
        }
        if (migrate.from.empty()) return ArgumentError{"migrate needs --from"};
        if (migrate.database.empty()) return ArgumentError{"migrate needs --database"};
        return Command{migrate};
    }
    ServeCommand serve;
    while (i < args.size()) {
        if (auto v = optionValue(args, i, "--database")) {
            if (auto* e = std::get_if<ArgumentError>(&*v)) return *e;
            serve.database = std::get<std::string>(*v);
        } else if (auto v = optionValue(args, i, "--listen")) {
            if (auto* e = std::get_if<ArgumentError>(&*v)) return *e;
            const std::string& text = std::get<std::string>(*v);
            // ":9000" is accepted and leaves the host empty.
            if (!parseListenAddress(text, serve.host, serve.port)) {
                return ArgumentError{"--listen takes [host]:port, not " + text};
            }
        } else {
            return unknown(args[i]);
        }
    }
    return Command{serve};
}

// The default port and data file path are repeated here from ServeCommand and AppConfig, so they
// must change together.
std::string usageText(const std::string& program) {
    return "usage: " + program + " [--database <connection>] [--listen [host]:port]\n" +
           "       " + program + " migrate --from <data file> --database <connection>\n" +
           "  --database  a PostgreSQL connection URI or keyword string; without it the\n"
           "              records stay in ./data/customers.json\n"
           "  --listen    the address to serve on (default :8080)\n"
           "  migrate     copies the data file's records into the database, once\n";
}

}  // namespace server
