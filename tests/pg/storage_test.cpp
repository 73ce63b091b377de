/*
 * Runs PgCustomerStorage against a real PostgreSQL server and checks what it stores, finds,
 * changes, imports and refuses. The fixture gives each of its tests a fresh database and a store
 * over it; a test writes through that store and reads the result back, often as the whole list in
 * creation order. A second store on the same connection string plays another instance, so nothing
 * the first one keeps in memory can hide a stale or lost change. The schema tests alter the
 * database through libpq directly and then open a new store on it. Without a server the tests are
 * skipped.
 */
#include "storage/pg_customer_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pg_fixture.h"

namespace {

using pgtest::record;
using storage::PgCustomerStorage;

class PgStore : public pgtest::FreshStoreTest {
protected:
    // Copies the records out of the shared list, so the copy stays as it was when later changes
    // are made. A failed read marks the test as failed and gives an empty list; ASSERT cannot be
    // used here because the function returns a value.
    std::vector<models::Customer> all() {
        auto list = store->GetAllCustomers();
        EXPECT_TRUE(list.has_value()) << list.error().message;
        if (!list) return {};
        return {(*list)->begin(), (*list)->end()};
    }

};

TEST_F(PgStore, KeepsCreationOrderIdentifiersAndTimes) {
    // The identifiers sort opposite to the order of creation, so a list ordered by identifier
    // would fail the comparison.
    auto a = record("b-second-id", "A");
    a.CreatedAt = util::Time{1700000000, 120000000, 7200};
    auto b = record("a-first-id", "B\t\\ \"quoted\"\n é");
    ASSERT_TRUE(store->CreateCustomer(a));
    ASSERT_TRUE(store->CreateCustomer(b));
    EXPECT_EQ(all(), (std::vector{a, b}));
}

TEST_F(PgStore, FillsMissingIdentifierAndTime) {
    models::Customer c;
    c.CustomerName = "x";
    ASSERT_TRUE(store->CreateCustomer(c));
    auto list = all();
    ASSERT_EQ(list.size(), 1u);
    // A record created without an identifier is given one of 32 characters.
    EXPECT_EQ(list[0].ID.size(), 32u);
    EXPECT_FALSE(list[0].CreatedAt.isZero());
}

TEST_F(PgStore, LookupsUpdatesAndDeletesTakeTheFirstOfEqualIdentifiers) {
    ASSERT_TRUE(store->CopyRecords({record("same", "first"), record("same", "second"), record("other", "o")}));
    auto found = store->FindCustomer("same");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->customer().CustomerName, "first");

    models::UpdateCustomerRequest u;
    u.Version = "2";
    // An empty string is a given value and overwrites the name, while a field left unset keeps
    // what is stored.
    u.CustomerName = "";
    ASSERT_TRUE(store->UpdateCustomer("same", u));
    auto list = all();
    EXPECT_EQ(list[0].CustomerName, "");
    EXPECT_EQ(list[0].Version, "2");
    EXPECT_EQ(list[0].IntendedProduct, "p");  // not given, kept
    EXPECT_EQ(list[1].CustomerName, "second");

    ASSERT_TRUE(store->DeleteCustomer("same"));
    list = all();
    ASSERT_EQ(list.size(), 2u);
    // Only the first "same" is gone; the second moves to the front.
    EXPECT_EQ(list[0].CustomerName, "second");
}

TEST_F(PgStore, UnknownOrUnstorableIdentifiersChangeNothing) {
    ASSERT_TRUE(store->CreateCustomer(record("id1", "n")));
    // An identifier nobody has, one that is not valid UTF-8, and one with a NUL character inside:
    // the last two can't be the text of a stored record.
    for (const std::string& id : {std::string("missing"), std::string("\xff\xfe"), std::string("a\0b", 3)}) {
        auto found = store->FindCustomer(id);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, nullptr);
        models::UpdateCustomerRequest u;
        u.CustomerName = "changed";
        // Changing or deleting what does not exist counts as success.
        EXPECT_TRUE(store->UpdateCustomer(id, u));
        EXPECT_TRUE(store->DeleteCustomer(id));
    }
    EXPECT_EQ(all(), (std::vector{record("id1", "n")}));
}

TEST_F(PgStore, InvalidUtf8IsStoredAsItReadsBack) {
    ASSERT_TRUE(store->CreateCustomer(record("id\xff", "bad\xc3")));
    auto list = all();
    ASSERT_EQ(list.size(), 1u);
    // The invalid byte comes back as U+FFFD, whose UTF-8 form is the three bytes EF BF BD. The
    // same happens to a lead byte with nothing after it, as in the name.
    EXPECT_EQ(list[0].ID, "id\xef\xbf\xbd");
    EXPECT_EQ(list[0].CustomerName, "bad\xef\xbf\xbd");
}

// PostgreSQL text cannot hold U+0000, so unlike invalid UTF-8 it is not replaced: the creation
// fails and nothing is stored.
TEST_F(PgStore, ANulCharacterFailsWithAMessage) {
    auto st = store->CreateCustomer(record("id", std::string("a\0b", 3)));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("U+0000"), std::string::npos);
    EXPECT_TRUE(all().empty());
}

TEST_F(PgStore, ImportSkipsRowsEqualToStoredRecordsOrEarlierRows) {
    ASSERT_TRUE(store->CreateCustomer(record("s", "stored")));
    // "stored" repeats a stored record and the second "new" an earlier row, leaving four to
    // import. The rows "ab","c" and "a","bc" read the same when joined, so they show that fields
    // are compared separately.
    std::vector<models::Customer> rows{record("", "stored"), record("", "new"), record("", "new"),
                                       record("", "ab", "c"), record("", "a", "bc"), record("", "tab\there")};
    // The times are cleared and the identifiers empty, yet "stored" still counts as a duplicate:
    // neither takes part in the comparison.
    for (auto& r : rows) r.CreatedAt = {};
    auto result = store->ImportCustomers(rows);
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(result->imported, 4);
    EXPECT_EQ(result->duplicates, 2);
    auto list = all();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1].CustomerName, "new");
    EXPECT_EQ(list[2].CustomerName, "ab");
    EXPECT_EQ(list[3].CustomerName, "a");
    EXPECT_EQ(list[4].CustomerName, "tab\there");
    EXPECT_EQ(list[4].ID.size(), 32u);

    auto again = store->ImportCustomers(rows);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->imported, 0);
    EXPECT_EQ(again->duplicates, 6);
}

// The first row is fine by itself, but the import is all or nothing, so the second row's NUL
// character keeps it out too.
TEST_F(PgStore, AnImportWithAnUnstorableRowStoresNothing) {
    auto result = store->ImportCustomers({record("", "fine"), record("", std::string("\0", 1))});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stage, storage::ImportFailure::Stage::Save);
    EXPECT_TRUE(all().empty());
}

TEST_F(PgStore, CopyingTheSameRecordsTwiceAddsNothingTheSecondTime) {
    // Equal records within one copy are all kept, unlike in an import, so the first run adds
    // three. Running it again adds none.
    const std::vector records{record("a", "x"), record("a", "x"), record("b", "y")};
    auto first = store->CopyRecords(records);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, 3);
    auto second = store->CopyRecords(records);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0);
    EXPECT_EQ(all(), records);
}

TEST_F(PgStore, ConcurrentUpdatesOfDifferentFieldsFromTwoStoresLoseNothing) {
    ASSERT_TRUE(store->CreateCustomer(record("r", "n")));
    PgCustomerStorage other(conninfo);
    constexpr int kRounds = 40;
    // The member pointer picks the one field a writer sets. Each field has a single writer, so its
    // last value must be 39; an update that wrote back a whole record read earlier could undo the
    // other writer's field.
    auto writer = [&](PgCustomerStorage& s, std::optional<std::string> models::UpdateCustomerRequest::*field) {
        for (int i = 0; i < kRounds; ++i) {
            models::UpdateCustomerRequest u;
            u.*field = std::to_string(i);
            ASSERT_TRUE(s.UpdateCustomer("r", u));
        }
    };
    std::thread a(writer, std::ref(*store), &models::UpdateCustomerRequest::Version);
    std::thread b(writer, std::ref(other), &models::UpdateCustomerRequest::Module);
    a.join();
    b.join();
    auto list = all();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Version, std::to_string(kRounds - 1));
    EXPECT_EQ(list[0].Module, std::to_string(kRounds - 1));
}

TEST_F(PgStore, AWriteThroughOneStoreIsSeenByTheNextReadOfAnother) {
    PgCustomerStorage other(conninfo);
    for (int i = 0; i < 20; ++i) {
        const std::string id = "id" + std::to_string(i);
        ASSERT_TRUE(store->CreateCustomer(record(id, "n")));
        // Read through the other store right after each creation, so an answer kept from before
        // would show up as a missing record.
        auto found = other.FindCustomer(id);
        ASSERT_TRUE(found && *found) << id;
    }
}

// The page read in the database equals the window the default reading
// takes on the whole list, through creations, deletions and imports.
TEST_F(PgStore, APageAndItsTotalEqualAWindowOnTheWholeList) {
    // By name the list goes 1,2,3,4; deleting the first "a" leaves 2,3,4; 5 is added; the import
    // adds 6 and 7 but skips 2 as a duplicate; the other store adds 8 and deletes 4. What remains
    // is 2,3,5,6,7,8, six in total.
    ASSERT_TRUE(store->CopyRecords({record("a", "1"), record("b", "2"), record("a", "3"), record("c", "4")}));
    ASSERT_TRUE(store->DeleteCustomer("a"));
    ASSERT_TRUE(store->CreateCustomer(record("d", "5")));
    std::vector<models::Customer> rows{record("", "6"), record("", "7"), record("", "2")};
    ASSERT_TRUE(store->ImportCustomers(rows));
    PgCustomerStorage other(conninfo);  // another instance's changes count too
    ASSERT_TRUE(other.CreateCustomer(record("e", "8")));
    ASSERT_TRUE(other.DeleteCustomer("c"));

    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The window {2, 3} gives 5,6,7 and {5, 10} only 8, while offsets from 6 on give no records
    // but still the total. With both values at the maximum, offset plus limit would overflow 64
    // bits.
    const std::pair<std::int64_t, std::int64_t> windows[] = {{0, 10}, {0, 1}, {2, 3}, {5, 10}, {6, 1},
                                                             {7, 5}, {100, 5}, {kMax, kMax}, {0, kMax}};
    auto names = [](const storage::RecordPage& page) {
        std::vector<std::string> out;
        for (const auto& entry : page.records) out.push_back(entry->customer().CustomerName);
        return out;
    };
    for (auto [offset, limit] : windows) {
        auto paged = store->GetCustomerPage(offset, limit);
        ASSERT_TRUE(paged) << paged.error().message;
        // The qualified name bypasses the override and runs the base class's reading, which serves
        // as the reference.
        auto whole = store->CustomerStorage::GetCustomerPage(offset, limit);
        ASSERT_TRUE(whole);
        EXPECT_EQ(paged->total, 6) << offset << "," << limit;
        EXPECT_EQ(names(*paged), names(*whole)) << offset << "," << limit;
        for (std::size_t i = 0; i < paged->records.size(); ++i) {
            EXPECT_EQ(paged->records[i]->customer(), whole->records[i]->customer());
        }
    }
}

// The whole list is read again only when something changed it, through
// this store or any other; otherwise the same snapshot comes back.
TEST_F(PgStore, TheWholeListIsReadAgainOnlyAfterAChangeFromAnyInstance) {
    ASSERT_TRUE(store->CopyRecords({record("a", "1"), record("b", "2")}));
    PgCustomerStorage other(conninfo);
    auto first = store->GetAllCustomers();
    ASSERT_TRUE(first) << first.error().message;
    auto again = store->GetAllCustomers();
    ASSERT_TRUE(again);
    // Compares pointers, not contents: an unchanged database must give the very same list object.
    EXPECT_EQ(again->get(), first->get());

    models::UpdateCustomerRequest u;
    u.Module = "m";
    // One change of each kind, all made through the other store, so this store can learn of them
    // only from the database. They build on each other, and "a" and "b" exist when they are
    // updated and deleted.
    const std::function<void()> changes[] = {
        [&] { ASSERT_TRUE(other.CreateCustomer(record("c", "3"))); },
        [&] { ASSERT_TRUE(other.UpdateCustomer("a", u)); },
        [&] { ASSERT_TRUE(other.DeleteCustomer("b")); },
        [&] { ASSERT_TRUE(other.ImportCustomers({record("", "4")})); },
        [&] { ASSERT_TRUE(other.CopyRecords({record("d", "5")})); },
    };
    for (const auto& change : changes) {
        // Holding the old list keeps its memory in use, so a newly read list cannot land at the
        // same address and pass for the old one.
        auto before = store->GetAllCustomers();
        ASSERT_TRUE(before);
        change();
        auto after = store->GetAllCustomers();
        ASSERT_TRUE(after);
        EXPECT_NE(after->get(), before->get());
        // A new store has no list kept from before, so its answer shows what the database holds
        // now.
        auto fresh = PgCustomerStorage(conninfo).GetAllCustomers();
        ASSERT_TRUE(fresh);
        EXPECT_EQ(**after, std::vector<models::Customer>((*fresh)->begin(), (*fresh)->end()));
    }
}

// A database made by the first release (no kept count) is brought up to
// date by the first store that reaches it, the count taken from the table.
TEST_F(PgStore, AnOlderSchemaIsUpgradedWithItsRecordsCounted) {
    ASSERT_TRUE(store->CopyRecords({record("a", "1"), record("b", "2"), record("c", "3")}));
    // Undoes the later versions first; the statements below then take away the kept count and its
    // triggers. Record "d" is inserted when no trigger is left to count it, so a total of 4 can
    // only come from counting the table.
    pgtest::runSql(conninfo, pgtest::kBackToVersion2);
    PGconn* c = PQconnectdb(conninfo.c_str());
    PGresult* r = PQexec(c,
                         "DROP TRIGGER customers_added ON customers; DROP TRIGGER customers_removed ON customers;"
                         "DROP TRIGGER customers_changed ON customers; DROP FUNCTION customer_count_changed();"
                         "DROP FUNCTION customer_count_added(); DROP FUNCTION customer_count_removed();"
                         "DROP TABLE customer_count; DELETE FROM schema_version WHERE version = 2;"
                         "INSERT INTO customers (id, created_at, customer_name, intended_product, version,"
                         " description, solution, type, module, status_progress, reporter)"
                         " VALUES ('d', '2024-01-01T00:00:00Z', '4', '', '', '', '', '', '', '', '')");
    // For several statements in one string PQexec returns the last result and stops at the first
    // error, so this check covers them all.
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);

    PgCustomerStorage later(conninfo);
    auto page = later.GetCustomerPage(1, 2);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 4);
    ASSERT_EQ(page->records.size(), 2u);
    // Offset 1 and limit 2 select "2" and "3".
    EXPECT_EQ(page->records[1]->customer().CustomerName, "3");
    ASSERT_TRUE(later.CreateCustomer(record("e", "5")));
    // The count follows new records after the upgrade, and a limit of 0 still reports the total.
    EXPECT_EQ(later.GetCustomerPage(0, 0)->total, 5);
}

TEST(PgStoreFailures, AnUnreachableDatabaseFailsWithLibpqsMessageAndNoPassword) {
    CS_REQUIRE_POSTGRES();
    // A host beginning with a slash is a socket directory to libpq. This one does not exist, so
    // connecting fails with a message that names it.
    PgCustomerStorage store("postgresql://someone:secret-pw@/nodb?host=/nonexistent-dir&connect_timeout=5");
    auto list = store.GetAllCustomers();
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message.find("/nonexistent-dir"), std::string::npos) << list.error().message;
    EXPECT_EQ(list.error().message.find("secret-pw"), std::string::npos);
    // The text describing a connection must leave the password out as well.
    EXPECT_EQ(storage::describeConnection("postgresql://someone:secret-pw@db/app").find("secret-pw"), std::string::npos);
}

TEST_F(PgStore, ANewerSchemaIsRefused) {
    ASSERT_TRUE(store->EnsureSchema());
    ASSERT_TRUE(store->CreateCustomer(record("a", "b")));
    PGconn* c = PQconnectdb(conninfo.c_str());
    PQclear(PQexec(c, "UPDATE schema_version SET version = 99"));
    PQfinish(c);
    // A new store must read the schema version for itself, and its first read fails with a message
    // naming the version it found.
    PgCustomerStorage later(conninfo);
    auto list = later.GetAllCustomers();
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message.find("version 99"), std::string::npos) << list.error().message;
}

}  // namespace
