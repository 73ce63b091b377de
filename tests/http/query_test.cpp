#include "http/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using http::QueryPair;

struct LenientCase {
    std::string raw;
    std::vector<QueryPair> want;
};

class LenientQuery : public ::testing::TestWithParam<LenientCase> {};

TEST_P(LenientQuery, Parses) { EXPECT_EQ(http::parseQuery(GetParam().raw), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Table, LenientQuery,
    ::testing::Values(LenientCase{"", {}}, LenientCase{"a=1", {{"a", "1"}}},
                      LenientCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                      LenientCase{"a", {{"a", ""}}},                              // no "=": empty value
                      LenientCase{"a=", {{"a", ""}}},                             //
                      LenientCase{"=x", {{"", "x"}}},                             // empty name is kept
                      LenientCase{"a=1=2", {{"a", "1=2"}}},                       // split at the first "="
                      LenientCase{"&&a=1&&", {{"a", "1"}}},                       // empty pieces skipped
                      LenientCase{"a=1;b=2&c=3", {{"c", "3"}}},                   // ";" piece skipped whole
                      LenientCase{"a=x+y&b%20c=%2B1", {{"a", "x y"}, {"b c", "+1"}}},
                      LenientCase{"a=%zz&b=2", {{"b", "2"}}},                     // malformed escape in value
                      LenientCase{"%zz=1&b=2", {{"b", "2"}}},                     // malformed escape in name
                      LenientCase{"a=%4&b=%", {}},                                // truncated escapes
                      LenientCase{"a=%41%62", {{"a", "Ab"}}},                     // both hex cases
                      LenientCase{"a=%e2%82%ac", {{"a", "\xe2\x82\xac"}}},        //
                      LenientCase{"a=1&a=2", {{"a", "1"}, {"a", "2"}}}));         // order kept

struct FirstCase {
    std::string raw;
    std::string name;
    std::optional<std::string> want;
};

class FirstValue : public ::testing::TestWithParam<FirstCase> {};

TEST_P(FirstValue, Finds) {
    const auto& c = GetParam();
    EXPECT_EQ(http::firstQueryValue(c.raw, c.name), c.want) << c.raw;
    // Same answer as the full lenient parse.
    std::optional<std::string> viaParse;
    for (const auto& p : http::parseQuery(c.raw)) {
        if (p.name == c.name) {
            viaParse = p.value;
            break;
        }
    }
    EXPECT_EQ(viaParse, c.want) << c.raw;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstValue,
    ::testing::Values(FirstCase{"page=2", "page", "2"}, FirstCase{"page=2&page=3", "page", "2"},  // first wins
                      FirstCase{"Page=2", "page", std::nullopt},                                  // case counts
                      FirstCase{"pageSize=5", "page", std::nullopt},                              //
                      FirstCase{"page", "page", ""},                                              //
                      FirstCase{"page=", "page", ""},                                             //
                      FirstCase{"page=%2B5", "page", "+5"},                                       // escaped plus
                      FirstCase{"page=+5", "page", " 5"},                                         // bare plus is a blank
                      FirstCase{"page=%zz&page=4", "page", "4"},    // malformed first piece skipped
                      FirstCase{"page=1;x&page=4", "page", "4"},    // ";" piece skipped
                      FirstCase{"pa%67e=7", "page", "7"},           // escaped name
                      FirstCase{"pa+ge=7&page=8", "pa ge", "7"},    //
                      FirstCase{"a=1&&page=9", "page", "9"}, FirstCase{"", "page", std::nullopt}));

struct StrictCase {
    std::string raw;
    bool ok;
    std::string error;
};

class StrictQuery : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictQuery, AcceptsOrRejects) {
    const auto& c = GetParam();
    auto r = http::parseQueryStrict(c.raw);
    EXPECT_EQ(r.has_value(), c.ok) << c.raw;
    if (!c.ok && !r) {
        EXPECT_EQ(r.error().message, c.error);
    }
    if (c.ok && r) {
        EXPECT_EQ(*r, http::parseQuery(c.raw));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StrictQuery,
                         ::testing::Values(StrictCase{"", true, ""}, StrictCase{"a=1&b=x+y&&c", true, ""},
                                           StrictCase{"a=1;b=2", false, "invalid semicolon separator in query"},
                                           StrictCase{";", false, "invalid semicolon separator in query"},
                                           StrictCase{"a=%zz", false, "invalid URL escape \"%zz\""},
                                           StrictCase{"a=1&b=%4", false, "invalid URL escape \"%4\""},
                                           StrictCase{"%=1", false, "invalid URL escape \"%\""},
                                           // the first failure is the one reported
                                           StrictCase{"a=%g0&b;", false, "invalid URL escape \"%g0\""}));

TEST(UnescapeQueryComponent, DecodesPlusAndEscapes) {
    EXPECT_EQ(http::unescapeQueryComponent("a+b%20c%2b").value(), "a b c+");
    EXPECT_EQ(http::unescapeQueryComponent("%00").value(), std::string(1, '\0'));
    EXPECT_FALSE(http::unescapeQueryComponent("100%").has_value());
}

}  // namespace
