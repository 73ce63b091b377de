// Selecting, ordering and counting the records of a snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "find/finder.h"
#include "util/unicode_text.h"

namespace find {
namespace {

// Text fields come first so that a row can be written as a short list; second is an offset from a
// fixed base time and stays 0 when left out.
struct Row {
    std::string name, product, type, module, reporter, description;
    std::int64_t second = 0;
};

// Builds a snapshot whose positions follow the order of rows, which the tests below call file
// order. IDs derive from the name, so rows with equal names share an ID.
std::shared_ptr<const storage::CustomerRecords> snapshot(const std::vector<Row>& rows) {
    std::vector<storage::StoredCustomerPtr> entries;
    for (const Row& row : rows) {
        auto e = std::make_shared<storage::StoredCustomer>();
        e->customer().ID = "id-" + row.name;
        e->customer().CustomerName = row.name;
        e->customer().IntendedProduct = row.product;
        e->customer().Type = row.type;
        e->customer().Module = row.module;
        e->customer().Reporter = row.reporter;
        e->customer().Description = row.description;
        e->customer().CreatedAt.unixSeconds = 1'700'000'000 + row.second;
        entries.push_back(std::move(e));
    }
    return std::make_shared<const storage::CustomerRecords>(std::move(entries));
}

// The names of the selected records, in order, joined by ",".
std::string names(const storage::CustomerList& list, const Selection& s) {
    std::string out;
    for (std::uint32_t p : s.positions) {
        if (!out.empty()) out += ",";
        // Positions index into the list, so this also shows that the selection refers to the
        // snapshot it was made from.
        out += (*list)[p].CustomerName;
    }
    return out;
}

// Chosen for its near-collisions: two names differ only in case, two start with an accented
// letter, and banana Co and Éclair share second 3 to give a tie in time. Éclair has an empty
// module and description. Many expectations below depend on this exact order and content.
const std::vector<Row> kRows = {
    {"école Nord", "Portal", "Bug", "Auth", "ann", "login fails after UPDATE", 5},
    {"banana Co", "Shop", "Feature", "Cart", "bob", "wants σοφία export", 3},
    {"Apple Ltd", "Portal", "Bug", "Cart", "ann", "cart total wrong", 9},
    {"cherry", "Shop", "Bug", "Auth", "cid", "ÉCOLE pricing", 1},
    {"Éclair", "Portal", "Task", "", "bob", "", 3},
    {"apple ltd", "Shop", "Bug", "Cart", "ann", "duplicate-ish name", 7},
};

struct Case {
    std::string query;
    std::string names;
};

// GoogleTest finds this by argument-dependent lookup and prints the query for a failing parameter
// instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.query; }

class Selecting : public ::testing::TestWithParam<Case> {};

TEST_P(Selecting, PicksAndOrdersRecords) {
    auto list = snapshot(kRows);
    auto request = parseFindRequest(GetParam().query);
    // Stops here when the query does not parse, as the request is dereferenced on the next lines.
    ASSERT_TRUE(request);
    Finder finder;
    EXPECT_EQ(names(list, finder.select(list, *request)), GetParam().names);
}

// Terms are separated by "+" or a line feed, and a record must contain all of them, though in
// different fields if need be. With "co+portal", banana Co contains "co" but its product is Shop,
// so only école Nord is left. With "ÉCOLE", cherry matches through its description.
INSTANTIATE_TEST_SUITE_P(
    Matching, Selecting,
    ::testing::Values(
        Case{"q=", "école Nord,banana Co,Apple Ltd,cherry,Éclair,apple ltd"},
        Case{"q=ÉCOLE", "école Nord,cherry"},                // folded both ways
        Case{"q=ecole", ""},                                  // accents count
        Case{"q=%CE%A3%CE%9F%CE%A6%CE%8A%CE%91", "banana Co"},  // ΣΟΦΊΑ
        Case{"q=portal+bug", "école Nord,Apple Ltd"},         // terms in different fields
        Case{"q=cart+ann", "Apple Ltd,apple ltd"},
        Case{"q=nord+login+update", "école Nord"},
        Case{"q=co+portal", "école Nord"},                    // "co" inside "école"
        Case{"q=ltd%0Aportal", "Apple Ltd"},                  // line feed separates terms
        Case{"q=ltdportal", ""},                              // no match across fields
        Case{"q=zzz", ""},
        Case{"q=uPdAtE+FAILS", "école Nord"},                 // ASCII fields ignore case in place
        Case{"q=%C3%A9cole+ann", "école Nord"}));              // folded and in-place fields together

// Fields of ASCII text are searched in place; the others through their
// folded copy. Both must match as folding every field would.
TEST(Matching, FoldsFieldsBeyondAsciiAndReadsAsciiInPlace) {
    // The names use letters whose folding leaves or changes their byte length: ß becomes "ss", and
    // the Kelvin sign and the long s become plain "k" and "s". The first row puts such a name
    // beside an ASCII description, so "nord+text" needs both ways of reading within one record.
    const std::vector<Row> rows = {
        {"Straße Nord", "", "", "", "", "PLAIN ascii TEXT"},
        {"\u212A-value", "", "", "", "", "mixed ÉCOLE and Plain"},  // Kelvin sign
        {"\u017Ftop", "", "", "", "", "nothing"},                   // long s
    };
    auto list = snapshot(rows);
    Finder finder;
    // "plain" matches the first row in capitals and the second through its folded description.
    // "nordplain" must fail, since the name's end and the description's start are not adjacent
    // text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"q=strasse", "Straße Nord"},
        {"q=plain", "Straße Nord,\u212A-value"},
        {"q=PLAIN+ascii", "Straße Nord"},
        {"q=k-value", "\u212A-value"},
        {"q=STOP", "\u017Ftop"},
        {"q=%C3%A9cole+plain", "\u212A-value"},
        {"q=nord+text", "Straße Nord"},
        {"q=ascii%C3%A9", ""},
        {"q=nordplain", ""},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(names(list, finder.select(list, *parseFindRequest(query))), expected) << query;
    }
}

// Repeating a parameter widens the choice, while different parameters narrow it: Bug or Task gives
// five records, Bug and Cart only two. A filter with an empty value selects the records whose
// field is empty, and a filter compares whole values, unlike a search term.
INSTANTIATE_TEST_SUITE_P(
    Filtering, Selecting,
    ::testing::Values(Case{"type=Bug", "école Nord,Apple Ltd,cherry,apple ltd"},
                      Case{"type=bug", ""},  // byte for byte
                      Case{"type=Bug&type=Task", "école Nord,Apple Ltd,cherry,Éclair,apple ltd"},
                      Case{"type=Bug&module=Cart", "Apple Ltd,apple ltd"},
                      Case{"module=", "Éclair"},
                      Case{"type=Bug&q=ann", "école Nord,Apple Ltd,apple ltd"},
                      Case{"customerName=apple+ltd", "apple ltd"}));

// Names that differ only in case put the lower-case one first, and descending order turns that
// round as well. Real ties do not turn round: under "-createdAt", banana Co still precedes Éclair.
// For "module,-createdAt" the empty module comes first, then Auth with seconds 5 and 1, then Cart
// with 9, 7 and 3.
INSTANTIATE_TEST_SUITE_P(
    Sorting, Selecting,
    ::testing::Values(
        Case{"sort=customerName", "apple ltd,Apple Ltd,banana Co,cherry,Éclair,école Nord"},
        Case{"sort=-customerName", "école Nord,Éclair,cherry,banana Co,Apple Ltd,apple ltd"},
        Case{"sort=reporter", "école Nord,Apple Ltd,apple ltd,banana Co,Éclair,cherry"},  // ties keep file order
        Case{"sort=-reporter", "cherry,banana Co,Éclair,école Nord,Apple Ltd,apple ltd"},
        Case{"sort=createdAt", "cherry,banana Co,Éclair,école Nord,apple ltd,Apple Ltd"},
        Case{"sort=-createdAt", "Apple Ltd,apple ltd,école Nord,banana Co,Éclair,cherry"},
        Case{"sort=module,-createdAt", "Éclair,école Nord,cherry,Apple Ltd,apple ltd,banana Co"},
        Case{"sort=type&q=ann", "école Nord,Apple Ltd,apple ltd"}));

TEST(Sorting, CreatedAtComparesInstantsNotZones) {
    auto list = snapshot({{"late", "", "", "", "", "", 10}, {"early", "", "", "", "", "", 5}});
    // The later record shown in a zone far west still is the later instant.
    auto late = std::const_pointer_cast<storage::StoredCustomer>(list->entries()[0]);
    // Only the offset changes, by twelve hours; unixSeconds stays 10 against 5, so the order must
    // not change.
    late->customer().CreatedAt.offsetSeconds = -12 * 3600;
    Finder finder;
    EXPECT_EQ(names(list, finder.select(list, *parseFindRequest("sort=createdAt"))), "early,late");
    // Nanoseconds count within a second.
    auto early = std::const_pointer_cast<storage::StoredCustomer>(list->entries()[1]);
    // Both records now hold the same second, and one nanosecond makes the one named "early" the
    // later of the two.
    early->customer().CreatedAt = late->customer().CreatedAt;
    early->customer().CreatedAt.nanos = 1;
    // An index reads a snapshot's times once: the edited records need one of their own.
    Finder another;
    EXPECT_EQ(names(list, another.select(list, *parseFindRequest("sort=createdAt"))), "late,early");
}

// Large selections: the order must be that of a plain comparison sort by
// the collator and the instants, ties in file order.
TEST(Sorting, LargeSelectionsSortAsAComparisonSortWould) {
    // Stems that differ only in case or accents, an empty one, digits and the Kelvin sign give the
    // collator close calls and many equal values.
    const std::vector<std::string> stems = {"apple", "Apple", "APPLE", "éclair", "Eclair", "eclair", "zebra",
                                            "Zebra", "", "côte", "cote", "10", "2", "\u212A"};
    // A fixed seed makes the data the same on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<storage::StoredCustomerPtr> entries;
    for (int i = 0; i < 6000; ++i) {
        auto e = std::make_shared<storage::StoredCustomer>();
        e->customer().CustomerName = stems[random() % stems.size()];
        if (random() % 3 == 0) e->customer().CustomerName.append(" ").append(std::to_string(random() % 40));
        e->customer().Reporter = stems[random() % 4];
        // Numbers divisible by 3 become Task, which leaves 2000 of the 6000 records for the
        // filtered query.
        e->customer().Type = i % 3 ? "Bug" : "Task";
        // 300 seconds times 3 nanosecond values allow at most 900 different instants for 6000
        // records, so ties are certain.
        e->customer().CreatedAt.unixSeconds = 1'700'000'000 + static_cast<std::int64_t>(random() % 300);
        e->customer().CreatedAt.nanos = static_cast<std::int32_t>(random() % 3) * 500'000'000;
        entries.push_back(std::move(e));
    }
    auto list = std::make_shared<const storage::CustomerRecords>(std::move(entries));
    Finder finder;
    for (std::string query : {"sort=customerName", "sort=-customerName", "sort=createdAt", "sort=-createdAt,customerName",
                              "sort=reporter,-createdAt", "sort=-reporter,customerName&type=Task"}) {
        auto request = parseFindRequest(query);
        ASSERT_TRUE(request);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t p = 0; p < list->size(); ++p) {
            // The reference looks only at the first value of the first filter and compares it with
            // Type. A query added above with another filter would need more here.
            if (request->filters.empty() || (*list)[p].Type == request->filters[0].values[0]) expected.push_back(p);
        }
        // The sort must be stable, as the positions start in ascending order and ties have to keep
        // it.
        std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
            for (const SortKey& key : request->sort) {
                // Descending swaps the operands instead of reversing the result, so records equal
                // in all keys stay in file order.
                const models::Customer& x = (*list)[key.descending ? b : a];
                const models::Customer& y = (*list)[key.descending ? a : b];
                int c = 0;
                // A key without a field index stands for the creation time.
                if (key.field) {
                    c = util::collate(x.*models::kTextFields[*key.field].member, y.*models::kTextFields[*key.field].member);
                } else {
                    auto tx = std::pair(x.CreatedAt.unixSeconds, x.CreatedAt.nanos);
                    auto ty = std::pair(y.CreatedAt.unixSeconds, y.CreatedAt.nanos);
                    c = tx < ty ? -1 : ty < tx ? 1 : 0;
                }
                // The first key that tells the two apart decides; later keys matter only after a
                // tie.
                if (c != 0) return c < 0;
            }
            return false;
        });
        EXPECT_EQ(finder.select(list, *request).positions, expected) << query;
    }
}

// A term is looked for sixteen places at a time by its two rarest bytes,
// the last few places in one step that overlaps the ones before: at every
// place in texts of every length around those steps, in either case, it
// must be found exactly where a plain comparison finds it.
TEST(Matching, TermsAreFoundAtEveryPlaceOfTextsOfEveryLength) {
    // Lowers only ASCII letters and leaves other bytes alone, which is enough because the terms
    // here are already in lower case.
    auto plainFind = [](const std::string& term, const std::string& text) {
        std::string lowered = text;
        for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return lowered.find(term) != std::string::npos;
    };
    // From one to six bytes long, with a repeated byte, a term holding bytes above ASCII, and some
    // that share the letter "e" with the filler, so that partial matches occur.
    const std::vector<std::string> terms = {"x", "ex", "export", "zq9", "a-b", "aaa", "\xc3\xa9t\xc3\xa9", "quasar",
                                            "q"};
    for (const std::string& term : terms) {
        const SearchTerm search(term);
        // Up to 40 covers texts shorter than one step of sixteen, exactly one or two steps, and
        // two steps with a rest of 8.
        for (std::size_t length = 0; length <= 40; ++length) {
            const std::string filler(length, 'e');
            EXPECT_EQ(search.occursIn(filler), plainFind(term, filler)) << term << " in " << length;
            // The sum is compared rather than a difference, since length - term.size() would wrap
            // round for texts shorter than the term.
            for (std::size_t at = 0; at + term.size() <= length; ++at) {
                std::string text = filler;
                text.replace(at, term.size(), term);
                EXPECT_TRUE(search.occursIn(text)) << term << " at " << at << " of " << length;
                std::string upper = text;
                // Only a to z are raised, so the two-byte "é" keeps its bytes and must still be
                // found.
                for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                EXPECT_TRUE(search.occursIn(upper)) << term << " in capitals at " << at << " of " << length;
                // One byte of the term changed: found only where a plain comparison finds it.
                for (std::size_t k = 0; k < term.size(); ++k) {
                    std::string near = text;
                    near[at + k] = '#';
                    EXPECT_EQ(search.occursIn(near), plainFind(term, near)) << term << " less byte " << k << " at " << at;
                }
            }
        }
    }
}

// Over a snapshot of many segments, the summaries of which pieces each
// segment and the whole snapshot hold only rule out records that cannot
// match: every search answers as reading every record would.
TEST(Matching, SummariesOfPiecesRuleOutOnlyRecordsThatCannotMatch) {
    constexpr int kCount = 3000;
    std::vector<Row> rows;
    for (int i = 0; i < kCount; ++i) {
        // "abcd" and "bcde" stand apart in the description, so "abcde" occurs nowhere although its
        // parts are everywhere.
        Row row{"r" + std::to_string(i), "", "", "", "", "hay abcd bcde"};
        if (i % 3 == 0) row.description += " twine";
        // Records 10 and 20 both hold "alpha", but only 10 holds "needle". Asking for "needle"
        // with "r20" therefore matches nothing, although both occur close together.
        if (i == 10 || i == 20) row.description += " alpha";
        if (i == 10) row.description += " needle";
        if (i == 2900 || i == 2910) row.description += " omega";
        // A single non-ASCII name in the middle, reachable as "strasse" only through folding.
        if (i == 1500) row.name = "Straße zebra";
        rows.push_back(std::move(row));
    }
    auto list = snapshot(rows);
    Finder finder;
    auto index = finder.indexFor(list);
    // With too few segments the cases about a single segment would prove nothing, so the test
    // insists on several.
    ASSERT_GT(index->segmentCount(), 4u);

    struct Search {
        std::string what, query;
        std::size_t matches;
    };
    // matches is worked out by hand from the rows above. "tw" occurs only in "twine", added to
    // numbers divisible by 3, which makes 1000 of 3000.
    const std::vector<Search> searches = {
        {"a piece absent everywhere", "q=xylophone", 0},
        {"one absent piece beside present ones", "q=hayx", 0},
        {"present in one record of one segment", "q=zebra", 1},
        {"present in one segment only, through the folded copy", "q=STRASSE", 1},
        {"present in one segment only, with a term present everywhere", "q=alpha+hay", 2},
        {"present in the last segment only", "q=omega", 2},
        {"two terms of the same segment and record", "q=needle+alpha", 1},
        {"terms each present, never together", "q=alpha+omega", 0},
        {"terms each present, never in one record", "q=needle+r20", 0},
        {"every piece present, the term nowhere", "q=abcde", 0},
        {"every piece present, the term nowhere, beside a term found", "q=hay+bcdab", 0},
        {"a term shorter than three bytes, found", "q=tw", kCount / 3},
        {"a term shorter than three bytes, found nowhere", "q=zq", 0},
        {"a short term beside an absent one", "q=r1+xylophone", 0},
        {"a short term beside one of a single segment", "q=ze+zebra", 1},
        {"present in every record", "q=bcde", kCount},
    };
    for (const Search& search : searches) {
        auto request = parseFindRequest(search.query);
        ASSERT_TRUE(request) << search.what;
        // Every record read in full.
        std::vector<std::uint32_t> expected;
        // The slow reference: a term may be in any text field, each field is searched on its own,
        // and the record counts only when no term is missing.
        for (std::uint32_t p = 0; p < list->size(); ++p) {
            const models::Customer& c = (*list)[p];
            bool all = true;
            for (const std::string& term : request->terms) {
                bool found = false;
                for (const auto& field : models::kTextFields) {
                    found = found || util::foldCase(c.*field.member).find(term) != std::string::npos;
                }
                all = all && found;
            }
            if (all) expected.push_back(p);
        }
        // Checks the reference against the hand count first, so that a mistake in the rows cannot
        // pass as two equal but empty answers.
        EXPECT_EQ(expected.size(), search.matches) << search.what;
        EXPECT_EQ(finder.select(list, *request).positions, expected) << search.what;
    }
}

// Writes each facet as its field number, then value=count pairs. An empty value shows as " =1",
// and a facet without counts as "5:;".
std::string facetText(const Selection& s) {
    std::string out;
    for (const FacetResult& f : s.facets) {
        out += std::to_string(f.field) + ":";
        for (const FacetCount& c : f.counts) out += " " + std::string(c.value) + "=" + std::to_string(c.count);
        out += ";";
    }
    return out;
}

TEST(Facets, CountMatchingRecordsLargestFirstTiesInCollationOrder) {
    auto list = snapshot(kRows);
    Finder finder;
    // Facets come back in the order requested, here fields 5, 8 and 6. Feature and Task tie at 1
    // and are ordered by collation; the empty module of Éclair is counted as a value.
    EXPECT_EQ(facetText(finder.select(list, *parseFindRequest("facets=type,reporter,module"))),
              "5: Bug=4 Feature=1 Task=1;8: ann=3 bob=2 cid=1;6: Cart=3 Auth=2 =1;");
    // Only matching records count: three have product Shop, two of them Bug and one Feature. Task
    // has no match and is left out rather than shown as 0.
    EXPECT_EQ(facetText(finder.select(list, *parseFindRequest("facets=type&q=shop"))), "5: Bug=2 Feature=1;");
    EXPECT_EQ(facetText(finder.select(list, *parseFindRequest("facets=customerName&type=Bug"))),
              "0: apple ltd=1 Apple Ltd=1 cherry=1 école Nord=1;");
    // A search without matches still lists the requested facet, with no values.
    EXPECT_EQ(facetText(finder.select(list, *parseFindRequest("facets=type&q=nothing"))), "5:;");
}

TEST(Index, ANewSnapshotRemakesOnlyTheRecordsThatChanged) {
    auto first = snapshot(kRows);
    Finder finder;
    auto index = finder.indexFor(first);
    EXPECT_EQ(index->madeFresh(), kRows.size());
    // Asking again with the same snapshot must return the same index object, not an equal one.
    EXPECT_EQ(finder.indexFor(first), index);

    // The next state drops the first record, changes the third and appends one.
    auto entries = first->entries();
    // After this, position 1 is the record that was third, Apple Ltd.
    entries.erase(entries.begin());
    // A new object is needed: entries are shared with the first snapshot, and an edit in place
    // would change that one too.
    auto changed = std::make_shared<storage::StoredCustomer>();
    changed->customer() = entries[1]->customer();
    changed->customer().Description = "now mentions Zebra";
    entries[1] = changed;
    auto added = std::make_shared<storage::StoredCustomer>();
    added->customer().CustomerName = "zebra Inc";
    entries.push_back(added);
    auto second = std::make_shared<const storage::CustomerRecords>(std::move(entries));

    // Two records are new objects, the changed and the appended one. The other four are the same
    // objects as before and need no new work.
    EXPECT_EQ(finder.indexFor(second)->madeFresh(), 2u);
    EXPECT_EQ(names(second, finder.select(second, *parseFindRequest("q=zebra"))), "Apple Ltd,zebra Inc");
    EXPECT_EQ(names(second, finder.select(second, *parseFindRequest("q=nord"))), "");
    // An old snapshot still answers as it was.
    EXPECT_EQ(names(first, finder.select(first, *parseFindRequest("q=nord"))), "école Nord");
}

// Takes the vector by value, so a test can go on editing its own copy without touching a snapshot
// already made.
std::shared_ptr<const storage::CustomerRecords> withEntries(std::vector<storage::StoredCustomerPtr> entries) {
    return std::make_shared<const storage::CustomerRecords>(std::move(entries));
}

// A record with only a name; the text fields besides it are empty, which also drops a description
// when it replaces another record.
storage::StoredCustomerPtr named(std::string name) {
    auto e = std::make_shared<storage::StoredCustomer>();
    e->customer().CustomerName = std::move(name);
    return e;
}

TEST(Index, BlocksAreTakenOverAndSearchedAcrossTheirBounds) {
    std::vector<Row> rows;
    // Multiples of 7 from 0 to 98 make 15 records with "Needle", spread over the whole list so
    // that matches fall into different blocks.
    for (int i = 0; i < 100; ++i) rows.push_back({"n" + std::to_string(i), "", "", "", "", i % 7 == 0 ? "Needle" : "hay"});
    auto first = snapshot(rows);
    Finder finder;
    auto index = finder.indexFor(first);
    std::size_t blocks = index->blockCount();
    EXPECT_GT(blocks, 1u);
    auto found = finder.select(first, *parseFindRequest("q=needle"));
    EXPECT_EQ(found.positions.size(), 15u);

    // One record appended: only the last block is made again.
    auto entries = first->entries();
    entries.push_back(named("needle at the end"));
    auto second = withEntries(entries);
    EXPECT_EQ(finder.indexFor(second)->blocksMade(), 1u);
    EXPECT_EQ(finder.select(second, *parseFindRequest("q=NEEDLE")).positions.size(), 16u);

    // One record removed from the middle and one changed near the start.
    entries.erase(entries.begin() + 50);
    entries[3] = named("needle changed");
    auto third = withEntries(entries);
    auto thirdIndex = finder.indexFor(third);
    // Two places changed, so at most two blocks may be made again, even though the removal shifts
    // the positions of the records after it.
    EXPECT_LE(thirdIndex->blocksMade(), 2u);
    EXPECT_EQ(thirdIndex->blockCount(), blocks);
    EXPECT_EQ(finder.select(third, *parseFindRequest("q=needle")).positions.size(), 17u);
    EXPECT_EQ(names(third, finder.select(third, *parseFindRequest("q=needle+changed"))), "needle changed");
    EXPECT_EQ(finder.select(third, *parseFindRequest("q=ne")).positions.size(), 17u);  // short terms pass every block
    // Differs from a present term only in the last letter, so most of it is in the index and still
    // nothing may be returned.
    EXPECT_EQ(finder.select(third, *parseFindRequest("q=needlf")).positions.size(), 0u);
}

// Each field's value order is carried from one snapshot to the next; what
// it answers must be what a fresh index of the same snapshot answers.
TEST(Index, CarriedValuesAnswerAsFreshOnes) {
    std::vector<storage::StoredCustomerPtr> entries = snapshot(kRows)->entries();
    // Edits a copy in a new object, as the original still belongs to earlier snapshots.
    auto edited = [](storage::StoredCustomerPtr from, std::function<void(models::Customer&)> edit) {
        auto e = std::make_shared<storage::StoredCustomer>();
        e->customer() = from->customer();
        edit(e->customer());
        return storage::StoredCustomerPtr(std::move(e));
    };
    using Edit = std::function<void(std::vector<storage::StoredCustomerPtr>&)>;
    // The edits build on one another, so their order matters. By the fifth, position 1 is Apple
    // Ltd; it becomes Éclair spelled with a combining accent, which another record holds as a
    // single letter. The sixth removes the cherry at position 2 while the one appended earlier
    // stays. Moving an entry would change which case the later ones exercise.
    const std::vector<std::pair<std::string, Edit>> edits = {
        {"none", [](auto&) {}},
        {"a value between two that differ only in case", [](auto& es) { es.push_back(named("APPLE LTD")); }},
        {"a known value again", [](auto& es) { es.push_back(named("cherry")); }},
        {"the only holder of a value removed", [](auto& es) { es.erase(es.begin()); }},
        {"a value changed to one collating equal to another",
         [&](auto& es) { es[1] = edited(es[1], [](models::Customer& c) { c.CustomerName = "E\u0301clair"; c.Reporter = "ann\x01"; }); }},
        {"the first record of a value removed while others hold it", [](auto& es) { es.erase(es.begin() + 2); }},
        {"values first and last", [](auto& es) {
             es.insert(es.begin(), named("aardvark"));
             es.push_back(named(""));
             es.push_back(named("\u212A"));
         }},
        {"several new values at once", [](auto& es) {
             // Inserting at the same place reverses the list, and "cote" is there twice, so one
             // new value gets two holders in a single step.
             for (const char* name : {"cote", "côte", "Cote", "coté", "cote"}) es.insert(es.begin() + 3, named(name));
         }},
        {"every record replaced", [](auto& es) {
             // Keeps only the name, with a suffix. The other text fields become empty, so no
             // earlier name is left to reuse.
             for (auto& e : es) e = named(std::string(e->customer().CustomerName).append(" again"));
         }},
    };
    // Together these use four text fields, customerName, reporter, type and module, which is the
    // number expected to be carried over further down.
    const std::vector<std::string> queries = {"sort=customerName", "sort=-customerName,createdAt", "sort=reporter,-type",
                                              "facets=customerName,type,reporter,module",
                                              "q=ltd&sort=customerName&facets=customerName"};
    // Includes the positions, because several records share a name and the names alone would hide
    // a swap.
    auto describe = [](const storage::CustomerList& list, const Selection& s) {
        std::string out;
        for (std::uint32_t p : s.positions) out += std::to_string(p) + ",";
        return out + " " + names(list, s) + " " + facetText(s);
    };
    // This one lives through all the edits and so carries its values along, while the Finder in
    // the inner loop starts from nothing for each query.
    Finder carrying;
    for (const auto& [what, edit] : edits) {
        edit(entries);
        auto list = withEntries(entries);
        for (const std::string& query : queries) {
            Finder fresh;
            EXPECT_EQ(describe(list, carrying.select(list, *parseFindRequest(query))),
                      describe(list, fresh.select(list, *parseFindRequest(query))))
                << what << ": " << query;
        }
        // The first round has no earlier snapshot, so there is nothing to carry over yet.
        if (what != "none") {
            EXPECT_EQ(carrying.indexFor(list)->fieldsCarried(), 4u) << what;
        }
    }
}

TEST(Index, RecordsAddedOneAtATimeFillWholeBlocks) {
    Finder finder;
    std::vector<storage::StoredCustomerPtr> entries;
    for (int i = 0; i < 40; ++i) {
        entries.push_back(named("r" + std::to_string(i)));
        // Called for its effect on finder: each of the 40 snapshots is indexed on the basis of the
        // one before.
        finder.indexFor(withEntries(entries));
    }
    auto index = finder.indexFor(withEntries(entries));
    // 40 records in 5 blocks are 8 each on average; appending singly must not leave a trail of
    // tiny blocks.
    EXPECT_EQ(index->blockCount(), 5u);
}

// A piece is counted as held while some segment holds it: a change that
// removes its last holder makes a search for it end at once again, as in a
// fresh index, and one that adds it back is seen.
TEST(Index, PiecesHeldFollowTheChanges) {
    std::vector<Row> rows;
    for (int i = 0; i < 2000; ++i) rows.push_back({"r" + std::to_string(i), "", "", "", "", "hay"});
    // The only holder of "zebra" among 2000 records, so replacing this one record removes the term
    // altogether.
    rows[1500].description = "zebra";
    auto first = snapshot(rows);
    Finder finder;
    auto index = finder.indexFor(first);
    const auto zebra = termPieces("zebra");
    ASSERT_TRUE(index->mayHold(zebra));
    EXPECT_FALSE(index->mayHold(termPieces("xylophone")));
    std::size_t holding = 0;
    for (std::size_t s = 0; s < index->segmentCount(); ++s) {
        // Segments cover half-open ranges of positions, so exactly one of them should contain
        // 1500.
        const bool holds = index->segmentStart(s) <= 1500 && 1500 < index->segmentStart(s + 1);
        if (holds) {
            // A filter may say yes for something it lacks, but a no must be right, so the segment
            // that really holds the term has to pass.
            EXPECT_TRUE(index->segment(s).mayHold(zebra));
        }
        holding += index->segment(s).mayHold(zebra);
    }
    EXPECT_LE(holding, 2u);  // its own, and rarely one the filter lets through

    auto entries = first->entries();
    entries[1500] = named("r1500");
    auto second = withEntries(entries);
    // Must be a definite no after the last holder is gone: a summary that only ever gained pieces
    // would still say yes here.
    EXPECT_FALSE(finder.indexFor(second)->mayHold(zebra));
    EXPECT_EQ(finder.select(second, *parseFindRequest("q=zebra")).positions.size(), 0u);
    // Record 1500 lost "hay" as well when it was replaced, but the others keep it, so that answer
    // must not change.
    EXPECT_TRUE(finder.indexFor(second)->mayHold(termPieces("hay")));

    entries.push_back(named("zebra again"));
    auto third = withEntries(entries);
    EXPECT_TRUE(finder.indexFor(third)->mayHold(zebra));
    EXPECT_EQ(names(third, finder.select(third, *parseFindRequest("q=zebra"))), "zebra again");
}

}  // namespace
}  // namespace find
