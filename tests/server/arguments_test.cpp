/*
 * Checks that parseArguments turns a list of arguments, without the program name, into a Command
 * holding serve or migrate settings, or into an ArgumentError with a message. Two parameterised
 * suites feed it tables of accepted and refused serve and mixed inputs, and plain tests cover
 * migrate and the usage text. The tests unwrap the result in two steps, first the outer variant
 * and then the command inside it, so a wrong kind of result fails an assertion before its fields
 * are read.
 */
#include "server/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using server::ArgumentError;
using server::Command;
using server::MigrateCommand;
using server::ServeCommand;

// An empty database or host stands for an option that was not given, or for a listen address
// without a host part.
struct ServeCase {
    std::vector<std::string> args;
    std::string database, host;
    std::uint16_t port;
};

class ServeArguments : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeArguments, Parse) {
    const ServeCase& c = GetParam();
    auto parsed = server::parseArguments(c.args);
    // The streamed message is evaluated just when the assertion fails, so std::get<ArgumentError>
    // does not run, and throw, on a successful parse.
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << std::get<ArgumentError>(parsed).message;
    const auto* serve = std::get_if<ServeCommand>(&std::get<Command>(parsed));
    ASSERT_NE(serve, nullptr);
    EXPECT_EQ(serve->database, c.database);
    EXPECT_EQ(serve->host, c.host);
    EXPECT_EQ(serve->port, c.port);
}

// The rows fix the default port 8080, the "--name value" and "--name=value" spellings, and a split
// at the first "=" so that "host=/tmp dbname=x" stays whole. "[::1]:65535" loses its brackets in
// the host, and 1 and 65535 are the ends of the port range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeArguments,
    ::testing::Values(ServeCase{{}, "", "", 8080},
                      ServeCase{{"--database", "postgresql://u:pw@db/app"}, "postgresql://u:pw@db/app", "", 8080},
                      ServeCase{{"--database=host=/tmp dbname=x"}, "host=/tmp dbname=x", "", 8080},
                      ServeCase{{"--listen", ":9000"}, "", "", 9000},
                      ServeCase{{"--listen=127.0.0.1:1"}, "", "127.0.0.1", 1},
                      ServeCase{{"--listen", "[::1]:65535", "--database", "d"}, "d", "::1", 65535},
                      ServeCase{{"--listen", "localhost:8081"}, "", "localhost", 8081}));

class BadArguments : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadArguments, AreRefused) {
    auto parsed = server::parseArguments(GetParam());
    ASSERT_TRUE(std::holds_alternative<ArgumentError>(parsed));
    EXPECT_FALSE(std::get<ArgumentError>(parsed).message.empty());
}

// Near misses matter here: "8080" lacks the colon, "::1:80" lacks brackets, 0 and 65536 lie just
// outside the port range, and "--databasex" must not match by prefix. migrate needs both of its
// options, refuses --listen, and has to come first.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadArguments,
    ::testing::Values(std::vector<std::string>{"--bogus"}, std::vector<std::string>{"serve"},
                      std::vector<std::string>{"--database"}, std::vector<std::string>{"--database="},
                      std::vector<std::string>{"--databasex", "d"}, std::vector<std::string>{"--listen", "8080"},
                      std::vector<std::string>{"--listen", ":0"}, std::vector<std::string>{"--listen", ":65536"},
                      std::vector<std::string>{"--listen", ":80a"}, std::vector<std::string>{"--listen", "::1:80"},
                      std::vector<std::string>{"--listen", "[::1:80"}, std::vector<std::string>{"--listen", ":"},
                      std::vector<std::string>{"migrate"}, std::vector<std::string>{"migrate", "--from", "f"},
                      std::vector<std::string>{"migrate", "--database", "d"},
                      std::vector<std::string>{"migrate", "--from", "f", "--database", "d", "--listen", ":1"},
                      std::vector<std::string>{"--database", "d", "migrate"}));

TEST(MigrateArguments, TakeFileAndDatabaseInEitherOrder) {
    for (const auto& args : {std::vector<std::string>{"migrate", "--from", "a.json", "--database", "db"},
                             std::vector<std::string>{"migrate", "--database=db", "--from=a.json"}}) {
        auto parsed = server::parseArguments(args);
        ASSERT_TRUE(std::holds_alternative<Command>(parsed));
        const auto* migrate = std::get_if<MigrateCommand>(&std::get<Command>(parsed));
        ASSERT_NE(migrate, nullptr);
        EXPECT_EQ(migrate->from, "a.json");
        EXPECT_EQ(migrate->database, "db");
    }
}

// Searching for the two command forms leaves the text around them free to change.
TEST(Usage, NamesBothForms) {
    const std::string text = server::usageText("customer-service");
    EXPECT_NE(text.find("customer-service [--database <connection>] [--listen [host]:port]"), std::string::npos);
    EXPECT_NE(text.find("customer-service migrate --from <data file> --database <connection>"), std::string::npos);
}

}  // namespace
