/*
 * Checks the strict and the lenient reading of a query string against tables of literal results.
 * The strict parser refuses a whole query at its first malformed piece, while firstQueryValue
 * looks up one name and steps over malformed pieces. lenientPairs and firstIn form a small model
 * of the lenient reading, built by running the strict parser on one "&" piece at a time. The model
 * is first held to literal pairs, then firstQueryValue and the accepted strict queries are
 * compared with it.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using http::QueryPair;

// The lenient reading of a whole query: the pieces that read strictly on
// their own, in order.
std::vector<QueryPair> lenientPairs(std::string_view raw) {
    std::vector<QueryPair> out;
    std::size_t pos = 0;
    // The "<=" gives an empty query, or one ending in "&", its last empty piece. For "a=1&" the
    // cuts fall at 3 and then at 4, the size, so pos becomes 5 and the loop ends.
    while (pos <= raw.size()) {
        // find returns npos when no "&" is left. Clamping it to the size makes the last piece run
        // to the end, and keeps amp + 1 from wrapping to 0, which would start the loop over.
        std::size_t amp = std::min(raw.find('&', pos), raw.size());
        if (auto piece = http::parseQueryStrict(raw.substr(pos, amp - pos))) {
            out.insert(out.end(), piece->begin(), piece->end());
        }
        pos = amp + 1;
    }
    return out;
}

// What firstQueryValue must give for name, by the lenient reading.
std::optional<std::string> firstIn(const std::vector<QueryPair>& pairs, std::string_view name) {
    // The earliest pair wins when a name repeats. A name with an empty value gives "", which
    // differs from nullopt for a name that is absent.
    for (const auto& p : pairs) {
        if (p.name == name) return p.value;
    }
    return std::nullopt;
}

struct LenientCase {
    std::string raw;
    std::vector<QueryPair> want;
};

class LenientQuery : public ::testing::TestWithParam<LenientCase> {};

TEST_P(LenientQuery, Parses) {
    const auto& c = GetParam();
    EXPECT_EQ(lenientPairs(c.raw), c.want) << c.raw;
    // Compares with firstIn and not with p.value, because a repeated name must give its first
    // value: for "a=1&a=2" the second pair holds "2" but the lookup must still answer "1".
    for (const auto& p : c.want) EXPECT_EQ(http::firstQueryValue(c.raw, p.name), firstIn(c.want, p.name)) << c.raw;
    // Skipped pieces are never found.
    for (std::string_view name : {"a", "b", "%zz"}) {
        // Names the row does hold were checked above. "%zz" makes sure a malformed name cannot be
        // found by its raw spelling, as in "%zz=1&b=2".
        if (!firstIn(c.want, name)) {
            EXPECT_EQ(http::firstQueryValue(c.raw, name), std::nullopt) << c.raw;
        }
    }
}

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
    // Same answer as the lenient reading of the whole query.
    EXPECT_EQ(firstIn(lenientPairs(c.raw), c.name), c.want) << c.raw;
}

// The one-byte NUL value is built with an explicit length, since the literal "\0" would convert to
// an empty string.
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
                      FirstCase{"a=1&&page=9", "page", "9"}, FirstCase{"", "page", std::nullopt},
                      FirstCase{"q=a+b%20c%2b", "q", "a b c+"},             // plus and escapes
                      FirstCase{"q=%00", "q", std::string(1, '\0')},        //
                      FirstCase{"q=100%", "q", std::nullopt}));              // truncated escape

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
    // The check above does not stop the test on a mismatch, so both branches also look at r
    // itself. That way error() is read only from a failure and *r only from a success.
    if (!c.ok && !r) {
        EXPECT_EQ(r.error().message, c.error);
    }
    if (c.ok && r) {
        EXPECT_EQ(*r, lenientPairs(c.raw));
    }
}

// The message quotes at most three characters from the "%", and fewer where the name or value
// ends. In "%=1" the split at "=" comes before unescaping, so only "%" is quoted, not "%=1".
INSTANTIATE_TEST_SUITE_P(Table, StrictQuery,
                         ::testing::Values(StrictCase{"", true, ""}, StrictCase{"a=1&b=x+y&&c", true, ""},
                                           StrictCase{"a=1;b=2", false, "invalid semicolon separator in query"},
                                           StrictCase{";", false, "invalid semicolon separator in query"},
                                           StrictCase{"a=%zz", false, "invalid URL escape \"%zz\""},
                                           StrictCase{"a=1&b=%4", false, "invalid URL escape \"%4\""},
                                           StrictCase{"%=1", false, "invalid URL escape \"%\""},
                                           // the first failure is the one reported
                                           StrictCase{"a=%g0&b;", false, "invalid URL escape \"%g0\""}));

}  // namespace
