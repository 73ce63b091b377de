// A stored record's compact reply text is made once, shared by every reply
// and the same as encoding the record afresh.
#include "storage/customer_records.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "models/customer_json.h"

namespace {

using storage::StoredCustomer;

models::Customer sample() {
    models::Customer c;
    c.ID = "id-1";
    c.CreatedAt = util::Time{1700000000, 0, 3600};
    c.CustomerName = "Zoë \"Z\" <Ltd>\n";
    c.Reporter = "\x01";
    return c;
}

TEST(StoredCustomerTest, CompactTextIsTheRecordsReplyFormMadeOnce) {
    StoredCustomer entry;
    entry.customer() = sample();
    std::string expected;
    ASSERT_TRUE(models::appendCustomerCompact(expected, entry.customer()));

    // Replies on several threads ask for it at once; all get the one text.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = entry.compact(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(*seen[0], expected);
    for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(entry.compact(), seen[0]);
}

TEST(StoredCustomerTest, RecordWithoutTextFormHasNoCompactText) {
    StoredCustomer entry;
    entry.customer() = sample();
    entry.customer().CreatedAt = util::Time{253402300800, 0, 0};  // year 10000
    std::string ignored;
    ASSERT_FALSE(models::appendCustomerCompact(ignored, entry.customer()));
    EXPECT_EQ(entry.compact(), nullptr);
}

}  // namespace
