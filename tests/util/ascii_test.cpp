#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(FindEither, FirstOfTheTwoFromAPosition) {
    struct Case {
        std::string_view text;
        std::size_t from;
        std::size_t want;
    };
    const Case cases[] = {
        {"", 0, npos},           {"abc", 0, npos},        {"a\rb\nc", 0, 1},     {"a\nb\rc", 0, 1},
        {"a\rb\nc", 2, 3},       {"a\rb\nc", 4, npos},    {"\n", 0, 0},          {"\r", 1, npos},
        {"abc", 7, npos},        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r", 0, 40},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::findEither(c.text, '\r', '\n', c.from), c.want) << c.text << " from " << c.from;
    }
    // Against a plain search, at every position of a longer text.
    const std::string text = "name=a+b%20c&x=%zz+&&=+" + std::string(100, 'q') + "%";
    for (std::size_t from = 0; from <= text.size() + 1; ++from) {
        EXPECT_EQ(util::findEither(text, '+', '%', from), text.find_first_of("+%", from)) << from;
    }
    // The same where the two stand far apart, about the edges of the
    // windows it looks in.
    std::string sparse(5000, 'q');
    for (std::size_t at : {31u, 32u, 33u, 95u, 96u, 97u, 224u, 1000u, 4064u, 4999u}) sparse[at] = at % 2 ? '+' : '%';
    for (std::size_t from = 0; from <= sparse.size(); ++from) {
        ASSERT_EQ(util::findEither(sparse, '+', '%', from), sparse.find_first_of("+%", from)) << from;
    }
}

}  // namespace
