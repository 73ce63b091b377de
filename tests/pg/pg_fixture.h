#pragma once
// A fresh database on the test program's PostgreSQL server for each test.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "models/customer.h"
#include "storage/pg_customer_storage.h"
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

// Runs statements on the database, failing the test when they fail.
inline void runSql(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
}

// Takes a database of the current schema back to version 3, as the third
// release left it: no indexes in sort order.
inline const std::string kBackToVersion3 =
    "DROP INDEX customers_customer_name_sorted, customers_intended_product_sorted, customers_version_sorted,"
    " customers_description_sorted, customers_solution_sorted, customers_type_sorted, customers_module_sorted,"
    " customers_status_progress_sorted, customers_reporter_sorted;"
    "DELETE FROM schema_version WHERE version = 4;";

// Takes a database of the current schema back to version 2, as the second
// release left it: no search columns, collation, page counts or change keys.
inline const std::string kBackToVersion2 = kBackToVersion3 +
    "DROP INDEX IF EXISTS customers_search; DROP INDEX customers_created;"
    "DROP INDEX customers_customer_name_bytes, customers_intended_product_bytes, customers_version_bytes,"
    " customers_description_bytes, customers_solution_bytes, customers_type_bytes, customers_module_bytes,"
    " customers_status_progress_bytes, customers_reporter_bytes;"
    "ALTER TABLE customers DROP COLUMN folded, DROP COLUMN created_s, DROP COLUMN created_ns;"
    "DROP FUNCTION customer_search_text; DROP FUNCTION customer_folded; DROP COLLATION customer_root;"
    "DROP TABLE customer_pages; DROP TABLE change_keys;"
    "CREATE OR REPLACE FUNCTION customer_count_added() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    "  UPDATE customer_count SET n = n + (SELECT count(*) FROM added), changes = changes + 1"
    "  WHERE slot = pg_backend_pid() % 16; RETURN NULL; END $$;"
    "CREATE OR REPLACE FUNCTION customer_count_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    "  UPDATE customer_count SET n = n - (SELECT count(*) FROM removed), changes = changes + 1"
    "  WHERE slot = pg_backend_pid() % 16; RETURN NULL; END $$;"
    "DELETE FROM schema_version WHERE version = 3;";

// Skips the test when no server could be started.
#define CS_REQUIRE_POSTGRES()                                                          \
    do {                                                                               \
        const auto& why = testsupport::PostgresServer::shared().unavailable();        \
        if (!why.empty()) GTEST_SKIP() << "no PostgreSQL for this test: " << why;     \
    } while (0)

// A store over a fresh database of its own for each test.
class FreshStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        CS_REQUIRE_POSTGRES();
        conninfo = testsupport::PostgresServer::shared().freshDatabase();
        store = std::make_unique<storage::PgCustomerStorage>(conninfo);
    }

    std::string conninfo;
    std::unique_ptr<storage::PgCustomerStorage> store;
};

}  // namespace pgtest
