#pragma once
// The whole service started in-process on a free port over a temporary
// working area, with helpers to talk to it and to look at its data file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "models/customer.h"
#include "models/customer_json.h"
#include "server/app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace servicetest {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The names on a list reply's page, in order, e.g. "c01,c02".
inline std::string namesOf(const std::string& body) {
    static const std::regex name("\"customerName\":\"([^\"]*)\"");
    std::string names;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name); it != std::sregex_iterator(); ++it) {
        if (!names.empty()) names += ",";
        names += (*it)[1].str();
    }
    return names;
}

// A list reply after its customers array.
inline std::string listTail(const std::string& body) { return body.substr(body.find("],\"page\"") + 1); }

inline server::AppConfig configIn(const testsupport::TempDir& dir) {
    server::AppConfig config;
    config.dataFile = dir / "data/customers.json";
    config.staticDir = dir / "frontend";
    return config;
}

// The service's own plans, with the small pools of the test server.
inline http::ServerOptions serviceOptions(const server::Service& app) {
    http::ServerOptions options = server::serverOptions(app);
    options.ioThreads = 2;
    options.workerThreads = 8;
    return options;
}

class ServiceTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    server::AppConfig config = configIn(dir);
    server::Service app = server::buildApp(config);
    testsupport::TestServer server{app.handler, serviceOptions(app)};

    testsupport::Response send(const std::string& method, const std::string& target,
                               std::optional<std::string> body = std::nullopt, const Headers& headers = {}) {
        auto raw = testsupport::buildRequest(method, target, headers,
                                             body ? std::optional<std::string_view>(*body) : std::nullopt);
        auto reply = testsupport::roundTrip(server.port(), raw, method == "HEAD");
        EXPECT_TRUE(reply.has_value()) << method << " " << target;
        return reply.value_or(testsupport::Response{});
    }

    std::string dataFile() const { return testsupport::readFile(config.dataFile); }
    bool dataFileExists() const { return std::filesystem::exists(config.dataFile); }
    void writeDataFile(const std::string& content) const { testsupport::writeFile(config.dataFile, content); }

    // Stores n records named "c01".."cNN" with identifiers "id01".."idNN".
    void seed(int n) const {
        std::vector<models::Customer> list;
        for (int i = 1; i <= n; ++i) {
            std::string num = (i < 10 ? "0" : "") + std::to_string(i);
            models::Customer c;
            c.ID = "id" + num;
            c.CreatedAt = util::Time{1700000000 + i, 0, 0};
            c.CustomerName = "c" + num;
            c.IntendedProduct = "p";
            list.push_back(c);
        }
        writeDataFile(models::encodeCustomerFile(list).value());
    }
};

// The three cross-origin headers every reply from the router onward carries.
inline void expectCors(const testsupport::Response& r) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << r.raw;
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << r.raw;
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization") << r.raw;
}

inline void expectPlainError(const testsupport::Response& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.raw;
    EXPECT_EQ(r.body, message + "\n") << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << r.raw;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << r.raw;
}

}  // namespace servicetest
