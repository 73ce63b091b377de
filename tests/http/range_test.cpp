// The Range parser and the guard against ranges that add up to more than
// the file, at sizes no test file could have.
#include "http/range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxOff = kMax >> 1;  // the largest file size a stat can report

struct HugeCase {
    std::string range;
    std::uint64_t size;
    std::vector<http::ByteRange> want;
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.range << " of " << c.size; }

class HugeFiles : public ::testing::TestWithParam<HugeCase> {};

TEST_P(HugeFiles, RangesStayInsideTheFile) {
    const HugeCase& c = GetParam();
    std::vector<http::ByteRange> got;
    ASSERT_EQ(http::parseRange(c.range, c.size, got), http::RangeOutcome::ranges);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, c.want[i].start) << i;
        EXPECT_EQ(got[i].length, c.want[i].length) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HugeFiles,
    ::testing::Values(HugeCase{"bytes=0-", kMax, {{0, kMax}}},
                      HugeCase{"bytes=-99999999999999999999999", kMax, {{0, kMax}}},
                      HugeCase{"bytes=1-99999999999999999999999", kMaxOff, {{1, kMaxOff - 1}}},
                      HugeCase{"bytes=-1", kMax, {{kMax - 1, 1}}},
                      HugeCase{"bytes=0-0", 1, {{0, 1}}}));

struct ExceedCase {
    std::vector<http::ByteRange> ranges;
    std::uint64_t size;
    bool exceeds;
};

class RangesExceedSize : public ::testing::TestWithParam<ExceedCase> {};

TEST_P(RangesExceedSize, ComparesTheTotalWithTheFile) {
    EXPECT_EQ(http::rangesExceedSize(GetParam().ranges, GetParam().size), GetParam().exceeds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangesExceedSize,
    ::testing::Values(ExceedCase{{}, 0, false}, ExceedCase{{{0, 20}}, 20, false},
                      ExceedCase{{{0, 10}, {10, 10}}, 20, false}, ExceedCase{{{0, 20}, {0, 1}}, 20, true},
                      // Totals past 2^64 must not wrap round to a small number.
                      ExceedCase{{{0, kMax}, {1, 3}}, kMax, true},
                      ExceedCase{{{0, kMaxOff}, {0, kMaxOff}, {0, kMaxOff}}, kMaxOff, true}));

TEST(RangesExceedSize, ParsedRangesOfTheWholeFileThreeTimesAreTooMany) {
    std::vector<http::ByteRange> got;
    ASSERT_EQ(http::parseRange("bytes=0-,0-,0-", kMaxOff, got), http::RangeOutcome::ranges);
    EXPECT_TRUE(http::rangesExceedSize(got, kMaxOff));
}

}  // namespace
