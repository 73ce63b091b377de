// A change whose reply is lost after the database committed it: the store
// tries again on a fresh connection and the change is applied once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pg_fixture.h"
#include "storage/pg_customer_storage.h"

namespace {

using pgtest::record;
using storage::PgCustomerStorage;

// Breaks the connection once, right after the first statement holding
// `marker` was answered: the reply is waiting, so the database has
// committed the change, and the store reads an end of connection instead.
// `meanwhile` runs before the store notices, as another instance would.
struct LoseOneReply {
    std::string marker;
    std::function<void()> meanwhile;
    bool fired = false;

    void operator()(int socket, std::string_view sql) {
        if (fired || sql.find(marker) == std::string_view::npos) return;
        fired = true;
        pollfd answered{socket, POLLIN, 0};
        ASSERT_EQ(::poll(&answered, 1, 120000), 1) << "no reply from the database";
        if (meanwhile) meanwhile();
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ::close(ends[1]);  // reading the other end finds the connection closed
        ::dup2(ends[0], socket);
        ::close(ends[0]);
    }
};

struct LostReplyCase {
    const char* name;
    const char* marker;  // a piece of the statement whose reply is lost
    // The change, made through the store under test; fails the test when it fails.
    std::function<void(PgCustomerStorage&)> change;
    // What another instance does between the commit and the retry.
    std::function<void(PgCustomerStorage& other)> meanwhile;
    // The names of the records afterwards, in order.
    std::vector<std::string> expected;
};

void PrintTo(const LostReplyCase& c, std::ostream* os) { *os << c.name; }

const std::vector<LostReplyCase> kCases{
    {"creation", "INSERT INTO customers",
     [](PgCustomerStorage& s) { ASSERT_TRUE(s.CreateCustomer(record("new", "created"))); }, nullptr,
     {"first", "second", "created"}},
    {"deletion of the first of equal identifiers", "DELETE FROM customers",
     [](PgCustomerStorage& s) { ASSERT_TRUE(s.DeleteCustomer("same")); }, nullptr, {"second"}},
    {"update overtaken by another instance's", "UPDATE customers",
     [](PgCustomerStorage& s) {
         models::UpdateCustomerRequest u;
         u.CustomerName = "mine";
         ASSERT_TRUE(s.UpdateCustomer("same", u));
     },
     [](PgCustomerStorage& other) {
         models::UpdateCustomerRequest u;
         u.CustomerName = "theirs";
         ASSERT_TRUE(other.UpdateCustomer("same", u));
     },
     {"theirs", "second"}},
    {"import, its counts kept", "COMMIT",
     [](PgCustomerStorage& s) {
         auto result = s.ImportCustomers({record("", "imported"), record("", "first"), record("", "imported")});
         ASSERT_TRUE(result);
         EXPECT_EQ(result->imported, 1);
         EXPECT_EQ(result->duplicates, 2);
     },
     nullptr, {"first", "second", "imported"}},
};

class LostReply : public ::testing::TestWithParam<LostReplyCase> {};

TEST_P(LostReply, TheChangeIsAppliedOnceAndAnsweredAsDone) {
    CS_REQUIRE_POSTGRES();
    const LostReplyCase& test = GetParam();
    const std::string conninfo = testsupport::PostgresServer::shared().freshDatabase();
    PgCustomerStorage store(conninfo);
    PgCustomerStorage other(conninfo);
    ASSERT_TRUE(store.CopyRecords({record("same", "first"), record("same", "second")}));  // a connection is pooled

    LoseOneReply lose{test.marker, test.meanwhile ? std::function<void()>([&] { test.meanwhile(other); }) : nullptr};
    store.setAfterSendForTests(std::ref(lose));
    test.change(store);
    store.setAfterSendForTests(nullptr);
    EXPECT_TRUE(lose.fired);

    auto list = PgCustomerStorage(conninfo).GetAllCustomers();
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> names;
    for (const models::Customer& c : **list) names.push_back(c.CustomerName);
    EXPECT_EQ(names, test.expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, LostReply, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    }
    return name;
});

}  // namespace
