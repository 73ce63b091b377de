// A document applies changes without I/O: each change under its own rules,
// the next document's text exactly the file the store writes, unchanged
// records shared with the document they came from.
#include "storage/document.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/customer_json.h"
#include "storage/store_test_support.h"

using models::Customer;

namespace {

using storage::Change;
using storage::Document;
using storage::DocumentPtr;
using storetest::encode;
using storetest::named;

// One change of a case, in a form a table can hold.
struct Op {
    // Decides which of the fields below changeOf reads; the helpers leave the others empty.
    Change::Kind kind;
    std::string id;                     // Update, Delete
    std::optional<std::string> name;    // Update: the new customer name
    std::vector<Customer> records;      // Create (the first), Import (all)
};

Op create(Customer c) { return {Change::Kind::Create, "", std::nullopt, {std::move(c)}}; }
Op update(std::string id, std::string name) { return {Change::Kind::Update, std::move(id), std::move(name), {}}; }
Op remove(std::string id) { return {Change::Kind::Delete, std::move(id), std::nullopt, {}}; }
Op import(std::vector<Customer> rows) { return {Change::Kind::Import, "", std::nullopt, std::move(rows)}; }

// Builds a new Change from the table's description, because apply writes its results into the
// Change itself. With a fresh one for each op, the constant table stays as it was.
std::unique_ptr<Change> changeOf(const Op& op) {
    auto c = std::make_unique<Change>(op.kind);
    switch (op.kind) {
        // front() needs at least one record, which create() supplies.
        case Change::Kind::Create: c->customer = op.records.front(); break;
        case Change::Kind::Update: c->id = op.id; c->updates.CustomerName = op.name; break;
        case Change::Kind::Delete: c->id = op.id; break;
        case Change::Kind::Import: c->rows = op.records; break;
    }
    return c;
}

// Takes the customer by value, so the shared constants below keep their names.
Customer withName(Customer c, std::string name) {
    c.CustomerName = std::move(name);
    return c;
}

// Parses the text that encode makes of the records. On failure the expectation records the parse
// error and the caller gets null, which it has to check before use. The message is evaluated only
// on failure, when there is an error to read.
DocumentPtr documentOf(const std::vector<Customer>& records) {
    auto doc = Document::ofFileText(encode(records));
    EXPECT_TRUE(doc) << doc.error().message;
    return doc.value_or(nullptr);
}

// What one change should come out with.
struct Outcome {
    // For an import, whether importFailure stayed unset; for the other kinds, whether status holds
    // a value. A change that finds no record still counts as ok.
    bool ok = true;
    std::int64_t imported = 0;
    std::int64_t duplicates = 0;
};

// One batch: all ops go to a single apply call on a document holding start, so later ops see what
// earlier ones did.
struct ApplyCase {
    const char* name;
    std::vector<Customer> start;
    std::vector<Op> ops;
    std::optional<std::vector<Customer>> result;  // nullopt: nothing changed
    std::vector<Outcome> outcomes;                // one per op
};

// These constants must stay above kCases, which copies them: objects in one source file are
// initialized in the order they are defined.
const Customer a = named("a", "Amy");
const Customer b = named("b", "Bob");
// The two share an identifier and differ in name, so a result shows which of them a change
// touched.
const Customer dup1 = named("dup", "First");
const Customer dup2 = named("dup", "Second");
const Customer bad = [] {
    Customer c = named("x", "Bad");
    c.CreatedAt = util::Time{400000000000, 0, 0};  // beyond year 9999: no text form
    return c;
}();
// The byte FF cannot occur in UTF-8, while EF BF BD is the UTF-8 form of the replacement character
// U+FFFD. The import case expects both names to count as the same text once written and read back.
const Customer invalidText = named("r", "r\xFF");
const Customer repairedText = named("s", "r\xEF\xBF\xBD");

// In the outcomes, {} is one default Outcome: ok, with zero counts. Trace of
// ImportSkipsStoredAndRepeatedRows, which starts with Amy: row n1 repeats Amy although its
// identifier differs, Bob is new, n2 repeats the Bob just added, Cid is new. That gives 2 imported
// and 2 duplicates.
const std::vector<ApplyCase> kCases = {
    {"CreateAppends", {a}, {create(b)}, std::vector{a, b}, {{}}},
    {"CreateOnEmpty", {}, {create(a)}, std::vector{a}, {{}}},
    {"UpdateChangesTheFirstMatchOnly", {dup1, dup2}, {update("dup", "New")},
     std::vector{withName(dup1, "New"), dup2}, {{}}},
    {"UpdateOfUnknownIdChangesNothing", {a}, {update("zz", "New")}, std::nullopt, {{}}},
    {"IdsCompareByteForByte", {a}, {update("A", "New"), remove("A")}, std::nullopt, {{}, {}}},
    {"DeleteRemovesTheFirstMatchOnly", {dup1, a, dup2}, {remove("dup")}, std::vector{a, dup2}, {{}}},
    {"AfterADeleteTheNextMatchIsFirst", {dup1, dup2}, {remove("dup"), update("dup", "New")},
     std::vector{withName(dup2, "New")}, {{}, {}}},
    {"ACreatedRecordCanBeChangedInTheSameBatch", {a}, {create(b), update("b", "Bo"), remove("a")},
     std::vector{withName(b, "Bo")}, {{}, {}, {}}},
    {"DeleteOfUnknownIdChangesNothing", {a}, {remove("zz")}, std::nullopt, {{}}},
    {"ImportSkipsStoredAndRepeatedRows", {a},
     {import({named("n1", "Amy"), b, named("n2", "Bob"), named("n3", "Cid")})},
     std::vector{a, b, named("n3", "Cid")}, {{true, 2, 2}}},
    {"ImportComparesTextsAsTheyReadBack", {repairedText}, {import({invalidText})}, std::nullopt, {{true, 0, 1}}},
    {"ImportOfOnlyDuplicatesChangesNothing", {a, b}, {import({a, b})}, std::nullopt, {{true, 0, 2}}},
    {"ARecordWithoutTextFormFailsItsChangeOnly", {a}, {create(bad), create(b)}, std::vector{a, b},
     {{false}, {}}},
    {"ImportIsAllOrNothing", {a}, {import({b, bad})}, std::nullopt, {{false, 0, 0}}},
};

class DocumentApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(DocumentApplyTest, AppliesEachChangeUnderItsRules) {
    const ApplyCase& c = GetParam();
    DocumentPtr base = documentOf(c.start);
    ASSERT_TRUE(base);
    // A copy of its own, taken before apply, so that a change made in place would show in the
    // comparison afterwards.
    const std::string baseText(base->fileText());
    // Owns the changes while apply works through plain pointers. They must outlive the call, since
    // their results are read at the end.
    std::vector<std::unique_ptr<Change>> owned;
    std::vector<Change*> changes;
    for (const Op& op : c.ops) {
        owned.push_back(changeOf(op));
        changes.push_back(owned.back().get());
    }

    DocumentPtr next = base->apply(changes);

    EXPECT_EQ(base->fileText(), baseText) << "the base never changes";
    // A batch that changes nothing yields null, not an equal document, even when its changes are
    // ok.
    if (!c.result) {
        EXPECT_EQ(next, nullptr);
    } else {
        ASSERT_NE(next, nullptr);
        EXPECT_TRUE(next->layoutKnown());
        EXPECT_EQ(next->fileText(), encode(*c.result));
        EXPECT_EQ(next->records(), *c.result);
        for (const Customer& r : *c.result) {
            const auto* found = next->find(r.ID);
            ASSERT_NE(found, nullptr) << r.ID;
        }
    }
    // Must stop the test on a mismatch, because the loop indexes outcomes by the position of the
    // change.
    ASSERT_EQ(c.outcomes.size(), changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& ch = *changes[i];
        if (ch.kind == Change::Kind::Import) {
            EXPECT_EQ(!ch.importFailure, c.outcomes[i].ok) << i;
            EXPECT_EQ(ch.imported.imported, c.outcomes[i].imported) << i;
            EXPECT_EQ(ch.imported.duplicates, c.outcomes[i].duplicates) << i;
        } else {
            EXPECT_EQ(ch.status.has_value(), c.outcomes[i].ok) << i;
        }
    }
}

// The generator turns each case's name into the test's name, so names must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DocumentApplyTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentTest, UnchangedRecordsAreSharedNotCopied) {
    DocumentPtr base = documentOf({a, b, named("c", "Cid")});
    Change change(Change::Kind::Update);
    change.id = "b";
    change.updates.CustomerName = "Bo";
    Change* changes[] = {&change};
    DocumentPtr next = base->apply(changes);
    ASSERT_NE(next, nullptr);
    const auto& before = base->records().entries();
    const auto& after = next->records().entries();
    ASSERT_EQ(after.size(), 3u);
    // Entries are pointers, so equality here means the very same object, not merely equal
    // contents.
    EXPECT_EQ(after[0], before[0]);
    EXPECT_NE(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(before[1]->customer().CustomerName, "Bob");
}

// Applies the same Change objects to two different documents. Each starts with one record, so the
// created record lands at index 1 and the imported one at index 2 in both.
TEST(DocumentTest, ChangesAppliedAgainReuseWhatTheyMade) {
    Customer fresh = named("", "NoIdYet");
    fresh.CreatedAt = util::Time{};
    Change created(Change::Kind::Create);
    created.customer = named("n", "New");
    Change imported(Change::Kind::Import);
    imported.rows = {fresh};
    Change* changes[] = {&created, &imported};

    // The base document's pointer is a temporary that ends with this statement, so the result has
    // to keep the records it shares alive by itself.
    DocumentPtr first = documentOf({a})->apply(changes);
    // The same batch applied to a file edited meanwhile.
    DocumentPtr second = documentOf({b})->apply(changes);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->records().entries()[1], second->records().entries()[1]);
    EXPECT_EQ(first->records().entries()[2], second->records().entries()[2]);
    // The imported row got its defaults once.
    const Customer& got = second->records()[2];
    // The row came in with no identifier and a zero time. Defaults generated anew for the second
    // document would have made a separate entry and failed the pointer comparison above.
    EXPECT_EQ(got.ID.size(), 32u);
    EXPECT_FALSE(got.CreatedAt.isZero());
}

TEST(DocumentTest, ForeignLayoutIsKeptUntilTheFirstChange) {
    const std::vector<Customer> records{a, b};
    auto compact = models::encodeCustomerFile(records);
    ASSERT_TRUE(compact);
    // JSON allows white space around the value, so this parses to the same records while differing
    // from the store's own text.
    const std::string foreign = " " + *compact + "\n";  // the same records, laid out by someone else
    auto doc = Document::ofFileText(foreign);
    ASSERT_TRUE(doc);
    EXPECT_FALSE((*doc)->layoutKnown());
    EXPECT_EQ((*doc)->fileText(), foreign);
    EXPECT_EQ((*doc)->records(), records);

    Change change(Change::Kind::Delete);
    change.id = "a";
    Change* changes[] = {&change};
    DocumentPtr next = (*doc)->apply(changes);
    ASSERT_NE(next, nullptr);
    // The first change drops the foreign layout: the remaining record is written exactly as encode
    // would write it.
    EXPECT_EQ(next->fileText(), encode(std::vector{b}));
}

// A file of the store's own layout is held once: every record is a view of
// its element in the text as read, and that text is the document's text.
TEST(DocumentTest, OwnLayoutRecordsAreViewsIntoTheTextAsRead) {
    // The string passed in is a temporary, so the views checked below must point into text the
    // document holds.
    auto doc = Document::ofFileText(encode(std::vector{a, b}));
    ASSERT_TRUE(doc);
    const std::string_view text = (*doc)->fileText();
    for (const storage::StoredCustomerPtr& entry : (*doc)->records().entries()) {
        const std::string_view element = entry->element();
        ASSERT_FALSE(element.empty());
        // Both ends of the element must lie within the document's text; a separate copy of the
        // element would fall outside it.
        EXPECT_GE(element.data(), text.data());
        EXPECT_LE(element.data() + element.size(), text.data() + text.size());
    }
    EXPECT_EQ((*doc)->records(), (std::vector{a, b}));

    // An import's rows are compared by the elements' texts: a stored
    // record's twin is a duplicate, a new row's twin too.
    Change imported(Change::Kind::Import);
    imported.rows = {a, named("", "Zed"), named("", "Zed"), b};
    // With another identifier, this row can match the stored record only by its remaining fields.
    // Of the four rows, this one and b repeat stored records and the second Zed repeats the first:
    // 1 imported, 3 duplicates.
    imported.rows[0].ID = "other";
    Change* changes[] = {&imported};
    DocumentPtr next = (*doc)->apply(changes);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(imported.imported.imported, 1);
    EXPECT_EQ(imported.imported.duplicates, 3);
    EXPECT_EQ(next->records().back().CustomerName, "Zed");
    EXPECT_EQ(next->fileText(), encode(next->records()));
}

TEST(DocumentTest, FileTextsAndFailures) {
    EXPECT_EQ(Document::ofMissingFile()->fileText(), "[]");
    // A missing file reads as an empty list, so this flag is what tells it from a file that
    // exists.
    EXPECT_TRUE(Document::ofMissingFile()->missing());
    EXPECT_TRUE(Document::ofMissingFile()->records().empty());
    const std::string own = encode(std::vector{a, b});
    auto doc = Document::ofFileText(own);
    ASSERT_TRUE(doc);
    EXPECT_TRUE((*doc)->layoutKnown());
    EXPECT_FALSE((*doc)->missing());
    EXPECT_EQ((*doc)->fileText(), own);
    // The pieces, joined in order with nothing between them, must give the file's text byte for
    // byte.
    std::string joined;
    for (std::string_view piece : (*doc)->filePieces()) joined += piece;
    EXPECT_EQ(joined, own);
    // A reused list of pieces holds only this document's, for a file of
    // records and for an empty one.
    std::vector<std::string_view> reused{"left over"};
    (*doc)->filePieces(reused);
    EXPECT_EQ(reused, (*doc)->filePieces());
    Document::ofMissingFile()->filePieces(reused);
    // Filling the list replaces its contents: the pieces of the two records from the call before
    // must be gone.
    EXPECT_EQ(reused, std::vector<std::string_view>{"[]"});
    // Text cut off in the middle is an error, not an empty or partial document.
    EXPECT_FALSE(Document::ofFileText("[{"));
}

}  // namespace
