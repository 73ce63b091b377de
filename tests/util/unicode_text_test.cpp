// Case folding, search terms and the collation order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "util/unicode_text.h"

namespace util {
namespace {

struct FoldCase {
    std::string text;
    std::string folded;
};

class Folding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(Folding, FoldsTheFullUnicodeWay) { EXPECT_EQ(foldCase(GetParam().text), GetParam().folded); }

// Folding can change the length of a text: ß becomes two letters, and the three bytes of the
// Kelvin sign become one. Both forms of small sigma have to meet in one letter, or a word would
// not match its own capitals.
INSTANTIATE_TEST_SUITE_P(Texts, Folding,
                         ::testing::Values(FoldCase{"", ""}, FoldCase{"Hello World 42", "hello world 42"},
                                           FoldCase{"ÉCOLE", "école"}, FoldCase{"ΣΟΦΊΑ", "σοφία"},
                                           FoldCase{"σοφίας", "σοφίασ"},  // final sigma folds to sigma
                                           FoldCase{"Straße", "strasse"}, FoldCase{"ПРИВЕТ", "привет"},
                                           FoldCase{"école", "école"},  // accents stay
                                           FoldCase{"\xE2\x84\xAA", "k"}));  // Kelvin sign

TEST(Terms, SplitAtUnicodeWhiteSpaceAndFold) {
    EXPECT_EQ(foldedTerms("  Foo\tBAR\n baz "), (std::vector<std::string>{"foo", "bar", "baz"}));
    // The literals are split because a hex escape takes in every hex digit that follows, and B and
    // C are hex digits. The separators are a no-break space and an ideographic space.
    EXPECT_EQ(foldedTerms("A\xC2\xA0" "B\xE3\x80\x80" "C"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(foldedTerms(" \t\n").empty());
    EXPECT_TRUE(foldedTerms("").empty());
}

TEST(Collation, SortsAsPeopleExpect) {
    // Each list is in root collation order.
    const std::vector<std::vector<std::string>> orders = {
        {"apple", "Banana", "cherry"},
        {"a", "A", "b"},
        {"e", "é", "f"},
        {"cote", "coté", "côte", "côté"},
        {"", "1", "10", "2", "a"},
        {"ångström", "Zebra"},
    };
    for (const std::vector<std::string>& order : orders) {
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            EXPECT_LT(collate(order[i], order[i + 1]), 0) << order[i] << " < " << order[i + 1];
            EXPECT_GT(collate(order[i + 1], order[i]), 0);
            // Keys compare as plain bytes and must give the same order as collate(), so that
            // either can be used for sorting.
            EXPECT_LT(collationKey(order[i]), collationKey(order[i + 1])) << order[i] << " < " << order[i + 1];
        }
    }
    EXPECT_EQ(collate("same", "same"), 0);
    EXPECT_EQ(collationKey("same"), collationKey("same"));
}

TEST(Collation, KeyPrefixesAreTheKeysFirstBytes) {
    for (std::string_view text : {"", "a", "Apple Ltd", "côté", "ΣΟΦΊΑ σοφία", "a rather long text that fills the prefix",
                                  "\xFF ill-formed \xC3", "Straße und Müller & Partner 42"}) {
        // The ill-formed text is included because it too needs a key that its prefix agrees with.
        const std::string key = collationKey(text);
        const std::string prefix = collationKeyPrefix(text);
        EXPECT_LE(prefix.size(), kCollationPrefixBytes) << text;
        EXPECT_EQ(prefix, key.substr(0, prefix.size())) << text;
        // Short of the limit, the prefix is the whole key.
        if (prefix.size() < kCollationPrefixBytes) {
            EXPECT_EQ(prefix, key) << text;
        }
    }
}

}  // namespace
}  // namespace util
