/*
 * Checks the arithmetic that turns page and size texts into a range of a list, with tables that
 * lean on the limits of a 64-bit integer, where a plain product or sum would overflow. Texts go
 * through a strict decimal parser, and a fallback replaces what is missing or not positive. The
 * window is then cut to a known total, while the offset is computed without one and stops at kMax
 * instead. The last test ties these two together.
 */
#include "handlers/paging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace handlers {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseDecimalInt64, AcceptsOnlySignedDigitsInRange) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    // One past either limit gives nullopt, not the limit itself. A single sign may lead but needs
    // a digit after it, and blanks are not skipped. The last text is a digit outside ASCII.
    const Case cases[] = {
        {"0", 0},          {"7", 7},       {"+7", 7},   {"-7", -7},   {"007", 7},
        {"9223372036854775807", kMax},     {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
        {"0x10", std::nullopt}, {"1_000", std::nullopt}, {"١", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDecimalInt64(c.text), c.want) << c.text;
}

TEST(PageParameter, FallsBackForMissingOrNonPositiveValues) {
    EXPECT_EQ(pageParameter(std::nullopt, 10), 10);
    EXPECT_EQ(pageParameter("", 10), 10);
    EXPECT_EQ(pageParameter("0", 10), 10);
    EXPECT_EQ(pageParameter("-3", 10), 10);
    EXPECT_EQ(pageParameter("x", 10), 10);
    EXPECT_EQ(pageParameter("3", 10), 3);
}

TEST(PageWindow, ExactWithoutOverflow) {
    struct Case {
        std::int64_t total, page, size;
        PageWindow want;
    };
    // A page past the end gives an empty window at the total: 25 rows, page 4 of 10 is {25, 25}.
    // Pages round up, so 25 rows by 2 make 13. With total and size both kMax, rounding up by total
    // + size - 1 would overflow.
    const Case cases[] = {
        {0, 1, 10, {0, 0, 0}},
        {25, 1, 10, {0, 10, 3}},
        {25, 3, 10, {20, 25, 3}},
        {25, 4, 10, {25, 25, 3}},
        {25, 1, kMax, {0, 25, 1}},
        {25, kMax, kMax, {25, 25, 1}},
        {25, kMax, 2, {25, 25, 13}},
        {kMax, 2, kMax, {kMax, kMax, 1}},
        {kMax, kMax, 1, {kMax - 1, kMax, kMax}},
        {10, 2, 10, {10, 10, 1}},
        {11, 2, 10, {10, 11, 2}},
    };
    for (const Case& c : cases) {
        PageWindow got = pageWindow(c.total, c.page, c.size);
        EXPECT_EQ(got.start, c.want.start) << c.total << " " << c.page << " " << c.size;
        EXPECT_EQ(got.end, c.want.end) << c.total << " " << c.page << " " << c.size;
        EXPECT_EQ(got.totalPages, c.want.totalPages) << c.total << " " << c.page << " " << c.size;
    }
}

// The offset a store is asked for agrees with the window taken afterwards
// on the total it answers, whatever the total.
TEST(PageOffset, IsTheWindowsStartOrBeyondTheEnd) {
    struct Case {
        std::int64_t page, size, want;
    };
    // 4611686018427387904 is 2^62, so with size 2 the offset is (2^62 - 1) * 2 = kMax - 1, which
    // still fits; page kMax with size 2 does not and gives kMax.
    const Case cases[] = {
        {1, 10, 0}, {3, 10, 20}, {1, kMax, 0}, {2, kMax, kMax}, {kMax, kMax, kMax},
        {kMax, 1, kMax - 1}, {kMax, 2, kMax}, {4611686018427387904, 2, kMax - 1}, {4611686018427387904, 1, 4611686018427387903},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pageOffset(c.page, c.size), c.want) << c.page << " " << c.size;
        for (std::int64_t total : {std::int64_t{0}, std::int64_t{25}, kMax}) {
            // An offset held at kMax is never below a total, so the minimum is the total, just
            // where the window of a page past the end starts.
            EXPECT_EQ(std::min(pageOffset(c.page, c.size), total), pageWindow(total, c.page, c.size).start)
                << c.page << " " << c.size << " " << total;
        }
    }
}

}  // namespace
}  // namespace handlers
