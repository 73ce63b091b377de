// Searching, filtering, sorting and counting on the list route.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace servicetest {
namespace {

struct Record {
    std::string name, type, module, reporter, description;
};

class FindTest : public ServiceTest {
protected:
    // Writes the records straight into the data file instead of posting them, so that ids and
    // creation times are fixed. The ids follow the list order: id1 for the first record, id2 for
    // the second.
    void store(const std::vector<Record>& records) {
        std::vector<models::Customer> list;
        int i = 0;
        for (const Record& r : records) {
            models::Customer c;
            c.ID = "id" + std::to_string(++i);
            // The counter was already raised for the id, so the first record gets 1699999999 and
            // each later one is a second older.
            c.CreatedAt = util::Time{1700000000 - i, 0, 0};  // file order is newest first
            c.CustomerName = r.name;
            // The shared product makes "portal" match every record, so in a query of two words the
            // other word does the narrowing.
            c.IntendedProduct = "Portal";
            c.Type = r.type;
            c.Module = r.module;
            c.Reporter = r.reporter;
            c.Description = r.description;
            list.push_back(c);
        }
        writeDataFile(models::encodeCustomerFile(list).value());
    }
};

// "école" and "ÉCOLE" sit in different fields of different records, so one search tests both case
// folding of accented letters and matching across fields. The reporters repeat, which leaves ties
// for a second sort key to settle.
const std::vector<Record> kRecords = {
    {"école Nord", "Bug", "Auth", "ann", "login <fails>"},
    {"banana", "Feature", "Cart", "bob", "σοφία"},
    {"Apple", "Bug", "Cart", "ann", ""},
    {"cherry", "Bug", "Auth", "cid", "ÉCOLE"},
};

// The names are those of the returned page in reply order, joined by commas; the tail is the exact
// reply text after the customers array, line feed included.
struct Case {
    std::string query;
    std::string names;
    std::string tail;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. Failures then show the query instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.query; }

class Queries : public FindTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Queries, SelectOrderAndPage) {
    store(kRecords);
    auto r = send("GET", "/api/customers?" + GetParam().query);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(namesOf(r.body), GetParam().names);
    EXPECT_EQ(listTail(r.body), GetParam().tail);
}

// Repeated values of one field widen the choice and different fields narrow it: both types with
// module Cart leave banana and Apple. Three Bug records at two per page make two pages; page 3 is
// empty but keeps its totals. Words of a search may match in different fields, and accents count,
// so "ecole" finds nothing. With reporter then -createdAt, ann's newer record precedes her older
// one. Facets count the filtered records, so Cart has one Bug, not three. In the description facet
// ÉCOLE precedes "login", which is neither file order nor byte order.
INSTANTIATE_TEST_SUITE_P(
    List, Queries,
    ::testing::Values(
        Case{"q=%C3%89COLE", "école Nord,cherry", ",\"page\":1,\"pageSize\":10,\"total\":2,\"totalPages\":1}\n"},
        Case{"q=%CE%A3%CE%9F%CE%A6%CE%8A%CE%91", "banana", ",\"page\":1,\"pageSize\":10,\"total\":1,\"totalPages\":1}\n"},
        Case{"q=ecole", "", ",\"page\":1,\"pageSize\":10,\"total\":0,\"totalPages\":0}\n"},
        Case{"q=portal+ann", "école Nord,Apple", ",\"page\":1,\"pageSize\":10,\"total\":2,\"totalPages\":1}\n"},
        Case{"q=%3Cfails%3E", "école Nord", ",\"page\":1,\"pageSize\":10,\"total\":1,\"totalPages\":1}\n"},
        Case{"type=Bug&pageSize=2", "école Nord,Apple", ",\"page\":1,\"pageSize\":2,\"total\":3,\"totalPages\":2}\n"},
        Case{"type=Bug&pageSize=2&page=2", "cherry", ",\"page\":2,\"pageSize\":2,\"total\":3,\"totalPages\":2}\n"},
        Case{"type=Bug&pageSize=2&page=3", "", ",\"page\":3,\"pageSize\":2,\"total\":3,\"totalPages\":2}\n"},
        Case{"type=Bug&type=Feature&module=Cart", "banana,Apple",
             ",\"page\":1,\"pageSize\":10,\"total\":2,\"totalPages\":1}\n"},
        Case{"sort=customerName", "Apple,banana,cherry,école Nord",
             ",\"page\":1,\"pageSize\":10,\"total\":4,\"totalPages\":1}\n"},
        Case{"sort=-customerName&pageSize=3&page=2", "Apple",
             ",\"page\":2,\"pageSize\":3,\"total\":4,\"totalPages\":2}\n"},
        Case{"sort=createdAt", "cherry,Apple,banana,école Nord",
             ",\"page\":1,\"pageSize\":10,\"total\":4,\"totalPages\":1}\n"},
        Case{"sort=reporter,-createdAt&type=Bug", "école Nord,Apple,cherry",
             ",\"page\":1,\"pageSize\":10,\"total\":3,\"totalPages\":1}\n"},
        Case{"facets=type,reporter&module=Cart", "banana,Apple",
             ",\"page\":1,\"pageSize\":10,\"total\":2,\"totalPages\":1,\"facets\":{\"type\":[{\"value\":\"Bug\","
             "\"count\":1},{\"value\":\"Feature\",\"count\":1}],\"reporter\":[{\"value\":\"ann\",\"count\":1},"
             "{\"value\":\"bob\",\"count\":1}]}}\n"},
        Case{"facets=module&q=nothing", "",
             ",\"page\":1,\"pageSize\":10,\"total\":0,\"totalPages\":0,\"facets\":{\"module\":[]}}\n"},
        Case{"facets=description&type=Bug", "école Nord,Apple,cherry",
             ",\"page\":1,\"pageSize\":10,\"total\":3,\"totalPages\":1,\"facets\":{\"description\":[{\"value\":\"\","
             "\"count\":1},{\"value\":\"ÉCOLE\",\"count\":1},{\"value\":\"login \\u003cfails\\u003e\",\"count\":1}]}}\n"}));

// The id cannot be sorted by, and createdAt can be sorted by but not counted. The trailing comma
// in "type," leaves an empty field name, which is refused, although a wholly blank "facets="
// counts as absent. In the last case the sort error wins over the facet error, and the malformed
// page is no error at all.
TEST_F(FindTest, UnknownSortOrFacetFieldsAreRejected) {
    store(kRecords);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sort=id", "Invalid sort field\n"},
        {"sort=customerName,nope", "Invalid sort field\n"},
        {"sort=type&facets=createdAt", "Invalid facet field\n"},
        {"facets=type,", "Invalid facet field\n"},
        {"page=abc&sort=x&facets=y", "Invalid sort field\n"},
    };
    for (const auto& [query, message] : cases) {
        auto r = send("GET", "/api/customers?" + query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.body, message) << query;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << query;
        expectCors(r);
    }
}

// Each base query is sent once alone and then with every extra appended. "Sort" and "Q" have no
// effect because parameter names are case-sensitive, and a pair holding a semicolon or a bad
// escape is dropped.
TEST_F(FindTest, ListsWithoutTheNewParametersAreUnchanged) {
    seed(25);
    for (const std::string base : {"", "page=2", "pageSize=7&page=3", "page=abc"}) {
        auto plain = send("GET", "/api/customers" + (base.empty() ? "" : "?" + base));
        ASSERT_EQ(plain.status, 200);
        // Blank, malformed or unknown forms of the new parameters read as absent.
        for (const std::string extra : {"q=", "q=+%20%09", "sort=", "facets=", "Sort=zzz", "q=a;b", "sort=%zz",
                                        "facets=nope;", "Q=c01", "id=id01", "createdAt=x"}) {
            auto r = send("GET", "/api/customers?" + (base.empty() ? extra : base + "&" + extra));
            // The comparison starts at the blank line that ends the headers, so a header that
            // differs between two replies does not fail it; Content-Length is compared separately.
            EXPECT_EQ(r.raw.substr(r.raw.find("\r\n\r\n")), plain.raw.substr(plain.raw.find("\r\n\r\n")))
                << base << " + " << extra;
            EXPECT_EQ(r.header("Content-Length"), plain.header("Content-Length"));
        }
    }
}

// The first search runs before any change, so anything the service remembers from it has to be
// renewed after the PUT, the DELETE and the rewritten file.
TEST_F(FindTest, SearchesSeeChangesAndOutsideEdits) {
    store(kRecords);
    EXPECT_EQ(namesOf(send("GET", "/api/customers?q=zebra").body), "");
    // A change through the API.
    ASSERT_EQ(send("PUT", "/api/customers/id2", R"({"description":"Zebra crossing"})").status, 200);
    EXPECT_EQ(namesOf(send("GET", "/api/customers?q=ZEBRA").body), "banana");
    // The PUT replaced the description "σοφία", so its first letters must no longer find the
    // record.
    EXPECT_EQ(namesOf(send("GET", "/api/customers?q=%CF%83%CE%BF%CF%86").body), "");
    ASSERT_EQ(send("DELETE", "/api/customers/id2").status, 200);
    EXPECT_EQ(namesOf(send("GET", "/api/customers?q=zebra").body), "");
    // Another program rewrites the file.
    store({{"Zebra Ltd", "Bug", "Auth", "zed", ""}, {"yak", "Bug", "Auth", "zed", "zebra"}});
    // The yak record matches through its description and the other through its name. Ignoring case
    // puts "yak" first; byte order would put the capital Z first.
    EXPECT_EQ(namesOf(send("GET", "/api/customers?q=zebra&sort=customerName").body), "yak,Zebra Ltd");
    EXPECT_EQ(listTail(send("GET", "/api/customers?facets=reporter").body),
              ",\"page\":1,\"pageSize\":10,\"total\":2,\"totalPages\":1,\"facets\":{\"reporter\":[{\"value\":\"zed\","
              "\"count\":2}]}}\n");
}

}  // namespace
}  // namespace servicetest
