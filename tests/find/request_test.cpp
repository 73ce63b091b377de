// Reading the search, filter, sort and facet parameters of a list request.
#include <gtest/gtest.h>

#include "find/request.h"

namespace find {
namespace {

// Expected positions in the field table: the query name customerName resolves to 0 and type to 5,
// so these must follow if the table's order changes.
constexpr FieldIndex kName = 0, kType = 5, kModule = 6, kReporter = 8;

TEST(FindRequest, WithoutNewParametersIsPlain) {
    // A value with nothing in it counts as absent: "+%20" decodes to blanks alone and gives no
    // term. Names match by exact case, so Q is an unknown parameter. A pair with a bad escape or a
    // semicolon is passed over, which is why "sort=%zz" gives no sort error.
    for (const char* query : {"", "page=2&pageSize=5", "q=", "q=+%20", "sort=", "facets=", "other=1", "Q=x",
                              "q=a;b", "sort=%zz", "facets=bad;"}) {
        auto r = parseFindRequest(query);
        ASSERT_TRUE(r) << query;
        EXPECT_TRUE(r->plain()) << query;
    }
}

TEST(FindRequest, ReadsTermsFiltersSortsAndFacets) {
    // Only the first q counts. Its text is decoded, split at the blank and lower-cased beyond
    // ASCII too, while filter values keep their case. The two type values join in one filter
    // although module stands between them.
    auto r = parseFindRequest("q=%C3%89cole+Big&q=ignored&type=Bug&module=A&type=Task&sort=-createdAt,customerName"
                              "&facets=reporter,type,reporter");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->terms, (std::vector<std::string>{"école", "big"}));
    EXPECT_EQ(r->filters, (std::vector<FieldFilter>{{kType, {"Bug", "Task"}}, {kModule, {"A"}}}));
    // createdAt is no text field, so nullopt stands for it; true means descending, from the
    // leading minus.
    EXPECT_EQ(r->sort, (std::vector<SortKey>{{std::nullopt, true}, {kName, false}}));
    // The repeated reporter is kept once, and the query's order holds, 8 before 5.
    EXPECT_EQ(r->facets, (std::vector<FieldIndex>{kReporter, kType}));
    EXPECT_TRUE(r->wantsFacets);
}

TEST(FindRequest, AnEmptyFilterValueMatchesEmptyFields) {
    auto r = parseFindRequest("reporter=");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->filters, (std::vector<FieldFilter>{{kReporter, {""}}}));
}

struct ErrorCase {
    std::string query;
    RequestError error;
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, NameTheBadParameter) {
    auto r = parseFindRequest(GetParam().query);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
}

// An empty list is fine but an empty item in one is not. In "sort=+type" the plus decodes to a
// blank, which is not trimmed. When both lists are bad, the sort error is reported.
INSTANTIATE_TEST_SUITE_P(
    Queries, Errors,
    ::testing::Values(ErrorCase{"sort=id", RequestError::InvalidSortField},
                      ErrorCase{"sort=CustomerName", RequestError::InvalidSortField},
                      ErrorCase{"sort=type,", RequestError::InvalidSortField},
                      ErrorCase{"sort=--type", RequestError::InvalidSortField},
                      ErrorCase{"sort=+type", RequestError::InvalidSortField},
                      ErrorCase{"facets=createdAt", RequestError::InvalidFacetField},
                      ErrorCase{"facets=-type", RequestError::InvalidFacetField},
                      ErrorCase{"facets=type,,module", RequestError::InvalidFacetField},
                      ErrorCase{"sort=nope&facets=nope", RequestError::InvalidSortField}));

TEST(FindRequest, ErrorMessages) {
    EXPECT_EQ(message(RequestError::InvalidSortField), "Invalid sort field");
    EXPECT_EQ(message(RequestError::InvalidFacetField), "Invalid facet field");
}

}  // namespace
}  // namespace find
