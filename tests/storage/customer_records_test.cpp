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

namespace {

using storage::loadRecords;
using storage::makeStoredCustomer;

models::Customer record(std::string id, std::string name) {
    models::Customer c;
    c.ID = std::move(id);
    c.CreatedAt = util::Time{1700000000, 123, 3600};
    c.CustomerName = std::move(name);
    c.Description = "line one\nline \"two\" <b> & \xE2\x80\xA8";
    return c;
}

std::string storeLayout(const std::vector<models::Customer>& records) {
    return *models::encodeCustomerFile(records);
}

// An element entry gives back what a read of its element gives, through
// every accessor, and is decoded from the element, not kept from the input.
TEST(StoredCustomerTest, EntryMadeForARecordReadsBackFromItsElement) {
    struct Case {
        const char* name;
        models::Customer input;
        std::string wantName;  // the name as it reads back
    };
    const std::vector<Case> cases = {
        {"plain", record("a-1", "Acme"), "Acme"},
        {"escaped identifier", record("<id> \"1\"", "Acme"), "Acme"},
        {"invalid UTF-8 reads back as U+FFFD", record("a-2", "Ac\xFFme"), "Ac\xEF\xBF\xBDme"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = makeStoredCustomer(c.input);
        ASSERT_TRUE(entry);
        std::string element;
        ASSERT_TRUE(models::appendCustomerIndented(element, c.input));
        EXPECT_EQ((*entry)->element(), element);
        EXPECT_EQ((*entry)->id(), c.input.ID);
        EXPECT_EQ((*entry)->customer().ID, c.input.ID);
        EXPECT_EQ((*entry)->customer().CustomerName, c.wantName);
        EXPECT_EQ((*entry)->customer().Description, c.input.Description);
        EXPECT_EQ((*entry)->customer().CreatedAt, c.input.CreatedAt);
        models::Customer readBack = c.input;
        readBack.CustomerName = c.wantName;
        std::string compact;
        ASSERT_TRUE(models::appendCustomerCompact(compact, readBack));
        ASSERT_NE((*entry)->compact(), nullptr);
        EXPECT_EQ(*(*entry)->compact(), compact);
    }
}

TEST(StoredCustomerTest, RecordWithoutTextFormGetsNoEntry) {
    models::Customer c = record("a", "b");
    c.CreatedAt = util::Time{253402300800, 0, 0};  // year 10000
    EXPECT_FALSE(makeStoredCustomer(c));
}

// The store's own layout is recognised and shared as views into the text;
// anything else gives entries that hold their records.
TEST(LoadRecordsTest, RecognisesTheStoresLayoutOnly) {
    const std::vector<models::Customer> two = {record("a", "First"), record("b", "Second")};
    const std::string layout = storeLayout(two);
    struct Case {
        const char* name;
        std::string text;
        bool layoutKnown;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"store layout", layout, true, 2},
        {"empty store", "[]", true, 0},
        {"one record", storeLayout({two[0]}), true, 1},
        {"null", "null", false, 0},
        {"blank array", "[ ]", false, 0},
        {"final line feed", layout + "\n", false, 2},
        {"CRLF separator", [&] {
             std::string t = layout;
             t.replace(t.find("},\n  {"), 6, "},\r\n  {");
             return t;
         }(), false, 2},
        {"other escaping", [&] {
             std::string t = layout;
             t.replace(t.find("\\u003c"), 6, "<");
             return t;
         }(), false, 2},
        {"compact", "[{\"id\":\"a\"}]", false, 1},
        {"null element", "[\n  null\n]", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = std::make_shared<const std::string>(c.text);
        auto loaded = loadRecords(text);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->layoutKnown, c.layoutKnown);
        ASSERT_EQ(loaded->entries.size(), c.count);
        auto decoded = models::decodeCustomerFile(c.text);
        ASSERT_TRUE(decoded);
        for (std::size_t i = 0; i < c.count; ++i) {
            const auto& entry = *loaded->entries[i];
            EXPECT_EQ(entry.customer(), (*decoded)[i]);
            EXPECT_EQ(entry.id(), (*decoded)[i].ID);
            if (c.layoutKnown) {
                // A view into the text itself, not a copy.
                EXPECT_GE(entry.element().data(), text->data());
                EXPECT_LE(entry.element().data() + entry.element().size(), text->data() + text->size());
            }
        }
    }
}

// The entries of a file share one block with its text: an entry kept
// alone keeps its element readable after the text, the other entries and
// the list are gone; a read that starts over leaves no entry behind.
TEST(LoadRecordsTest, EntriesShareTheirTextsLifetime) {
    const std::vector<models::Customer> two = {record("a", "First"), record("b", "Second")};
    const std::string layout = storeLayout(two);
    auto decoded = models::decodeCustomerFile(layout);
    ASSERT_TRUE(decoded);
    storage::StoredCustomerPtr kept;
    {
        auto loaded = loadRecords(std::make_shared<const std::string>(layout));
        ASSERT_TRUE(loaded);
        ASSERT_EQ(loaded->entries.size(), 2u);
        kept = loaded->entries[1];
    }
    const std::size_t second = layout.find("  {\n    \"id\": \"b\"");
    EXPECT_EQ(kept->element(), layout.substr(second, layout.size() - second - models::kFileClose.size()));
    EXPECT_EQ(kept->customer(), (*decoded)[1]);
    EXPECT_EQ(kept->id(), "b");
    ASSERT_NE(kept->compact(), nullptr);

    // An exponent too large for a number makes the reader start over.
    std::string restarted = layout;
    restarted.replace(restarted.find("\n  }"), 0, ",\n    \"score\": 1e999999999999");
    auto again = loadRecords(std::make_shared<const std::string>(restarted));
    auto decodedAgain = models::decodeCustomerFile(restarted);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(decodedAgain);
    ASSERT_EQ(again->entries.size(), decodedAgain->size());
    EXPECT_FALSE(again->layoutKnown);
    for (std::size_t i = 0; i < again->entries.size(); ++i) EXPECT_EQ(again->entries[i]->customer(), (*decodedAgain)[i]);
}

TEST(LoadRecordsTest, FailsAsTheDecoderDoes) {
    for (std::string text : {"", "[", "{}", "[\n  {\"createdAt\": 5}\n]", "[] x"}) {
        SCOPED_TRACE(text);
        auto loaded = loadRecords(std::make_shared<const std::string>(text));
        auto decoded = models::decodeCustomerFile(text);
        ASSERT_FALSE(loaded);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(loaded.error().message, decoded.error().message);
    }
}

}  // namespace

namespace {

// Entries written into shared blocks are the same as entries of their own,
// and stay valid while later ones are written and after the writer is gone.
TEST(ElementWriterTest, EntriesMatchEntriesOfTheirOwn) {
    std::vector<storage::StoredCustomerPtr> made;
    std::vector<models::Customer> records;
    {
        storage::ElementWriter writer;
        for (int i = 0; i < 3000; ++i) {
            models::Customer c;
            c.ID = "id-" + std::to_string(i);
            c.CreatedAt = util::Time{1700000000 + i, 0, 0};
            c.Description = std::string(static_cast<std::size_t>(i % 700), 'x') + "\xff";
            records.push_back(c);
            auto entry = writer.make(c);
            ASSERT_TRUE(entry);
            made.push_back(std::move(*entry));
        }
        models::Customer bad;
        bad.CreatedAt = util::Time{253402300800, 0, 0};  // year 10000
        EXPECT_FALSE(writer.make(bad));
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto own = storage::makeStoredCustomer(records[i]);
        ASSERT_TRUE(own);
        ASSERT_EQ(made[i]->element(), (*own)->element());
        EXPECT_EQ(made[i]->customer(), (*own)->customer());
    }
}

}  // namespace
