#pragma once
// A fresh database on the test program's PostgreSQL server for each test.
#include <gtest/gtest.h>

#include <string>

#include "models/customer.h"
#include "support/postgres_server.h"

namespace pgtest {

inline models::Customer record(std::string id, std::string name, std::string product = "p",
                               std::int64_t seconds = 1700000000) {
    models::Customer c;
    c.ID = std::move(id);
    c.CreatedAt = util::Time{seconds, 0, 0};
    c.CustomerName = std::move(name);
    c.IntendedProduct = std::move(product);
    return c;
}

// Skips the test when no server could be started.
#define CS_REQUIRE_POSTGRES()                                                          \
    do {                                                                               \
        const auto& why = testsupport::PostgresServer::shared().unavailable();        \
        if (!why.empty()) GTEST_SKIP() << "no PostgreSQL for this test: " << why;     \
    } while (0)

}  // namespace pgtest
