// The PostgreSQL store's own answers to searches and deep pages: the index
// searches use, working without it, pages far from the start, and the
// upgrade that brings older databases to them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "pg_fixture.h"
#include "find/request.h"
#include "storage/pg_customer_storage.h"

namespace {

using pgtest::record;
using storage::PgCustomerStorage;

// The first column of a query's rows, one a line.
std::string queryValue(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
    std::string value;
    for (int i = 0; i < PQntuples(r); ++i) value += (i > 0 ? "\n" : "") + std::string(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(c);
    return value;
}

// The names on a page, in order.
std::vector<std::string> names(const storage::RecordPage& page) {
    std::vector<std::string> out;
    for (const auto& entry : page.records) out.push_back(entry->customer().CustomerName);
    return out;
}

std::vector<std::string> foundNames(PgCustomerStorage& store, const std::string& query) {
    auto request = find::parseFindRequest(query);
    EXPECT_TRUE(request);
    auto found = store.FindCustomers(*request, 0, 100);
    EXPECT_TRUE(found) << found.error().message;
    if (!found || !*found) {
        ADD_FAILURE() << "the database did not answer " << query;
        return {};
    }
    return names((*found)->page);
}

class PgFind : public pgtest::FreshStoreTest {
protected:
    // Many records with short texts, copied in one go.
    void copyMany(int count, const std::string& prefix = "n") {
        std::vector<models::Customer> records;
        for (int i = 0; i < count; ++i) records.push_back(record("id" + std::to_string(i), prefix + std::to_string(i)));
        auto copied = store->CopyRecords(records);
        ASSERT_TRUE(copied) << copied.error().message;
    }

    // Pages read by the database against windows on the whole list.
    void expectPagesAsWindows(PgCustomerStorage& reader, const std::vector<std::int64_t>& offsets) {
        auto whole = reader.GetAllCustomers();
        ASSERT_TRUE(whole) << whole.error().message;
        const auto total = static_cast<std::int64_t>((*whole)->size());
        for (std::int64_t offset : offsets) {
            auto paged = reader.GetCustomerPage(offset, 7);
            ASSERT_TRUE(paged) << paged.error().message;
            auto window = reader.CustomerStorage::GetCustomerPage(offset, 7);
            ASSERT_TRUE(window);
            EXPECT_EQ(paged->total, total) << offset;
            EXPECT_EQ(names(*paged), names(*window)) << offset;
        }
    }

};

// A search's condition is the very expression of the trigram index, so the
// database can use it.
TEST_F(PgFind, SearchesCanUseTheTrigramIndex) {
    ASSERT_TRUE(store->CreateCustomer(record("a", "Ünïcode école")));
    EXPECT_EQ(queryValue(conninfo, "SELECT count(*) FROM pg_indexes WHERE indexname = 'customers_search'"), "1");
    const std::string plan = queryValue(
        conninfo,
        "SET enable_seqscan = off; EXPLAIN SELECT id FROM customers WHERE customer_search_text(customer_name,"
        " intended_product, version, description, solution, type, module, status_progress, reporter, folded)"
        " LIKE '%cole%'");
    EXPECT_NE(plan.find("customers_search"), std::string::npos) << plan;
    EXPECT_EQ(foundNames(*store, "q=%C3%89COLE"), std::vector<std::string>{"Ünïcode école"});
}

// Without the pg_trgm extension (a user who may not install it), searches
// read the table and answer the same; the index comes with a later start
// that may make it.
TEST_F(PgFind, WithoutTheTrigramExtensionSearchesStillAnswerAndTheIndexComesLater) {
    pgtest::runSql(conninfo,
                   "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'plain') THEN"
                   " CREATE ROLE plain LOGIN; END IF; END $$; GRANT CREATE ON SCHEMA public TO plain");
    std::string asPlain = conninfo;
    asPlain.replace(asPlain.find("user=postgres"), 13, "user=plain");
    PgCustomerStorage limited(asPlain);
    ASSERT_TRUE(limited.CopyRecords({record("a", "ΣΟΦΊΑ"), record("b", "Straße"), record("c", "other")}));
    EXPECT_EQ(queryValue(conninfo, "SELECT count(*) FROM pg_indexes WHERE indexname = 'customers_search'"), "0");
    EXPECT_EQ(foundNames(limited, "q=%CF%83%CE%BF%CF%86%CE%AF%CE%B1"), std::vector<std::string>{"ΣΟΦΊΑ"});
    EXPECT_EQ(foundNames(limited, "q=STRASSE"), std::vector<std::string>{"Straße"});

    const std::string database = conninfo.substr(conninfo.find("dbname=") + 7);
    pgtest::runSql(conninfo, "GRANT CREATE ON DATABASE " + database + " TO plain");
    PgCustomerStorage later(asPlain);
    ASSERT_TRUE(later.EnsureSchema());
    EXPECT_EQ(queryValue(conninfo, "SELECT count(*) FROM pg_indexes WHERE indexname = 'customers_search'"), "1");
    EXPECT_EQ(foundNames(later, "q=STRASSE"), std::vector<std::string>{"Straße"});
}

// Pages far from the start are found through the counts per range of the
// sequence, kept exact through deletions in any range, creations from
// another instance and imports.
TEST_F(PgFind, DeepPagesEqualWindowsOnTheWholeList) {
    copyMany(9000);
    pgtest::runSql(conninfo, "DELETE FROM customers WHERE seq % 7 = 0 OR seq BETWEEN 4000 AND 4200");
    PgCustomerStorage other(conninfo);
    ASSERT_TRUE(other.CreateCustomer(record("late", "late")));
    ASSERT_TRUE(other.DeleteCustomer("id5000"));
    ASSERT_TRUE(store->ImportCustomers({record("", "imported 1"), record("", "imported 2")}));
    expectPagesAsWindows(*store, {0, 4095, 4096, 4097, 5000, 7000, 7500, 7513, 7514, 7515, 100000});
}

// The plan of a sorted page as the store asks for it: the first records of
// the order, read from the field's index in sort order (or the creation
// instant's) rather than sorting every record.
TEST_F(PgFind, SortedFirstPagesReadAnIndexInSortOrder) {
    // Values that differ from record to record, as most do: equal ones are
    // sorted again among themselves when read backwards.
    std::vector<models::Customer> records;
    for (int i = 0; i < 3000; ++i) {
        records.push_back(record("id" + std::to_string(i), "n" + std::to_string(i), "p", 1700000000 + i % 1500));
        records.back().Reporter = "r" + std::to_string(i * 7 % 3000);
        records.back().Module = std::to_string(i % 2);
    }
    ASSERT_TRUE(store->CopyRecords(records));
    pgtest::runSql(conninfo, "ANALYZE customers");
    const std::string collated = " COLLATE customer_root";
    struct Case {
        std::string order, index;
    };
    const std::vector<Case> cases{
        {"customer_name" + collated + ", seq", "customers_customer_name_sorted"},
        {"reporter" + collated + " DESC, seq", "customers_reporter_sorted"},
        {"customer_name" + collated + " DESC, created_s, created_ns, seq", "customers_customer_name_sorted"},
        {"created_s DESC, created_ns DESC, seq", "customers_created"},
        {"created_s, created_ns, module" + collated + ", seq", "customers_created"},
    };
    for (const Case& c : cases) {
        const std::string plan = queryValue(conninfo, "SET enable_seqscan = off; EXPLAIN SELECT id FROM customers ORDER BY " +
                                                          c.order + " OFFSET 0 LIMIT 100");
        EXPECT_NE(plan.find("Index Scan"), std::string::npos) << c.order << "\n" << plan;
        EXPECT_NE(plan.find(c.index), std::string::npos) << c.order << "\n" << plan;
        // At most the ties of equal leading keys are sorted, never the table.
        auto count = [&](const std::string& node) {
            std::size_t n = 0;
            for (std::size_t at = plan.find(node); at != std::string::npos; at = plan.find(node, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("Sort  ("), count("Incremental Sort  (")) << c.order << "\n" << plan;
    }
    EXPECT_EQ(foundNames(*store, "sort=-customerName&pageSize=3").front(), "n999");
}

// A database of the third release gains the indexes in sort order from the
// first store that reaches it, and sorts as before.
TEST_F(PgFind, AThirdReleaseDatabaseGainsTheSortIndexes) {
    ASSERT_TRUE(store->CopyRecords({record("a", "b"), record("b", "A"), record("c", "\xC3\xA0")}));
    pgtest::runSql(conninfo, pgtest::kBackToVersion3);
    EXPECT_EQ(queryValue(conninfo, "SELECT count(*) FROM pg_indexes WHERE indexname LIKE '%\\_sorted'"), "0");
    PgCustomerStorage upgraded(conninfo);
    EXPECT_EQ(foundNames(upgraded, "sort=customerName"), (std::vector<std::string>{"A", "\xC3\xA0", "b"}));
    EXPECT_EQ(queryValue(conninfo, "SELECT max(version) FROM schema_version"), "4");
    EXPECT_EQ(queryValue(conninfo, "SELECT count(*) FROM pg_indexes WHERE indexname LIKE '%\\_sorted'"), "9");
}

// An export's walk: every selected record in order, in batches, all of the
// moment it began, whatever changes meanwhile; a failing visitor stops it
// and leaves the store usable.
TEST_F(PgFind, AWalkSeesOneMomentInBatches) {
    copyMany(2500);
    PgCustomerStorage other(conninfo);
    auto walk = [&](const std::string& query, auto&& during) {
        auto request = find::parseFindRequest(query);
        EXPECT_TRUE(request);
        EXPECT_TRUE(store->WalksFound(*request));
        std::vector<std::string> seen;
        std::vector<std::size_t> batches;
        auto st = store->ForEachFound(*request, [&](std::span<const models::Customer> batch) -> util::Status {
            batches.push_back(batch.size());
            for (const auto& c : batch) seen.push_back(c.CustomerName);
            return during(batches.size());
        });
        EXPECT_TRUE(st) << st.error().message;
        return std::pair(seen, batches);
    };
    auto [seen, batches] = walk("", [&](std::size_t batch) -> util::Status {
        if (batch == 1) {
            EXPECT_TRUE(other.DeleteCustomer("id2400"));
            EXPECT_TRUE(other.CreateCustomer(record("late", "late")));
        }
        return {};
    });
    EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 500}));
    ASSERT_EQ(seen.size(), 2500u);
    EXPECT_EQ(seen[2400], "n2400");
    EXPECT_EQ(seen.back(), "n2499");

    auto none = [](std::size_t) -> util::Status { return {}; };
    auto [sorted, _] = walk("sort=-customerName&q=n24", none);
    EXPECT_EQ(sorted.size(), 110u);  // n24, n240..n249, n2400..n2499 but n2400
    EXPECT_EQ(sorted.front(), "n2499");
    EXPECT_EQ(sorted.back(), "n24");

    auto request = find::parseFindRequest("");
    auto failed = store->ForEachFound(*request, [](std::span<const models::Customer>) -> util::Status {
        return util::fail("disk full");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk full");
    auto after = store->GetCustomerPage(0, 1);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->total, 2500);

    // Terms that are not valid UTF-8 are compared by the database too; only
    // a request with more values than a statement takes is left to the caller.
    EXPECT_TRUE(store->WalksFound(*find::parseFindRequest("q=%FF%20%C3")));
    std::string many = "customerName=x";
    for (int i = 0; i < 30000; ++i) many += "&customerName=x";
    EXPECT_FALSE(store->WalksFound(*find::parseFindRequest(many)));
}

// A term that is not valid UTF-8 is looked for byte by byte in the folded
// texts, as the data file's search does, by the database: pieces of
// characters match the characters they are part of.
TEST_F(PgFind, TermsThatAreNotValidUtf8MatchTheBytesOfTheFoldedTexts) {
    auto mixed = record("m", "ascii only", "p");
    mixed.Module = "Süd";  // ü is C3 BC
    ASSERT_TRUE(store->CopyRecords({record("a", "ÉCOLE"), record("b", "naïve"), record("c", "plain"),
                                    record("d", "e\xCC\x81" "cole"), mixed}));
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"q=%C3", {"ÉCOLE", "naïve", "ascii only"}},    // lead byte of é, ï, ü
        {"q=%A9co", {"ÉCOLE"}},                          // the end of é, then ASCII
        {"q=%C3%A9%C3", {}},                             // é, then a lead byte no text has after it
        {"q=%CC", {"e\xCC\x81" "cole"}},              // of the combining accent
        {"q=na%C3", {"naïve"}},                          // a valid piece and a partial character
        {"q=s%C3%BC%C3", {}},
        {"q=s%C3%BC", {"ascii only"}},                   // valid: an ordinary search
        {"q=%FF", {}},                                   // in no UTF-8 text: nothing is read
        {"q=%C3%FF", {}},
        {"q=%00", {}},
        {"q=na%C3%00", {}},
        {"q=%C3+plain", {}},                             // every term must match
        {"q=%C3+%C3%A9", {"ÉCOLE"}},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(foundNames(*store, query), expected) << query;
}

// A walk whose connection breaks after it handed out records fails rather
// than starting again on a fresh connection, which would hand them out
// twice; the store then carries on.
TEST_F(PgFind, AWalkThatBreaksOffAfterAHandOutIsNotTriedAgain) {
    copyMany(2500);
    ASSERT_TRUE(store->EnsureSchema());  // an idle connection to take, which a break makes it retry on
    int fetches = 0;
    store->setAfterSendForTests([&](int socket, std::string_view sql) {
        if (!sql.starts_with("FETCH") || ++fetches != 2) return;
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ::close(ends[1]);  // reading the other end finds the connection closed
        ::dup2(ends[0], socket);
        ::close(ends[0]);
    });
    std::size_t seen = 0;
    auto walked = store->ForEachFound(*find::parseFindRequest(""), [&](std::span<const models::Customer> batch) {
        seen += batch.size();
        return util::Status{};
    });
    EXPECT_FALSE(walked);
    EXPECT_EQ(seen, 1000u);
    store->setAfterSendForTests(nullptr);
    auto page = store->GetCustomerPage(0, 1);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 2500);
}

// A database of the second release is brought to the current schema by the
// first store that reaches it: records stored before are found by folded
// terms, sorted by their instants and paged deep like new ones.
TEST_F(PgFind, ASecondReleaseDatabaseIsUpgradedForSearchesSortsAndDeepPages) {
    copyMany(4100);
    auto early = record("x1", "ÉCOLE", "p", 1700000000);
    early.CreatedAt = util::Time{1700000000, 100000000, 7200};  // its text sorts after late's
    auto late = record("x2", "école", "p", 1700000000);
    late.CreatedAt = util::Time{1700000000, 900000000, 0};
    ASSERT_TRUE(store->CopyRecords({early, late}));
    pgtest::runSql(conninfo, pgtest::kBackToVersion2);
    EXPECT_EQ(queryValue(conninfo, "SELECT max(version) FROM schema_version"), "2");

    PgCustomerStorage upgraded(conninfo);
    EXPECT_EQ(foundNames(upgraded, "q=%C3%A9cole&sort=createdAt"), (std::vector<std::string>{"ÉCOLE", "école"}));
    EXPECT_EQ(foundNames(upgraded, "q=%C3%A9cole&sort=-createdAt"), (std::vector<std::string>{"école", "ÉCOLE"}));
    EXPECT_EQ(queryValue(conninfo, "SELECT max(version) FROM schema_version"), "4");
    expectPagesAsWindows(upgraded, {4096, 4099, 4100, 4101});
    ASSERT_TRUE(upgraded.CreateCustomer(record("x3", "Écoles")));
    expectPagesAsWindows(upgraded, {4100});
    EXPECT_EQ(foundNames(upgraded, "q=%C3%A9cole&sort=customerName&customerName=%C3%89coles&customerName=%C3%A9cole"),
              (std::vector<std::string>{"école", "Écoles"}));
}

}  // namespace
