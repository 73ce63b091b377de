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

TEST(RangesExceedSize, ParsedRangesOfTheWholeFileThreeTimesAreTheWholeFile) {
    std::vector<http::ByteRange> got;
    EXPECT_EQ(http::parseRange("bytes=0-,0-,0-", kMaxOff, got), http::RangeOutcome::whole);
    EXPECT_TRUE(got.empty());
}

// "bytes=0-0,2-2,4-4,..." with count ranges, every other byte of a file.
std::string spacedRanges(std::size_t count) {
    std::string out = "bytes=";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ",";
        out += std::to_string(2 * i) + "-" + std::to_string(2 * i);
    }
    return out;
}

struct BoundCase {
    std::string name;
    std::string range;
    http::RangeOutcome outcome;
    std::size_t ranges;  // how many parseRange hands out
};

class RangeBounds : public ::testing::TestWithParam<BoundCase> {};

// Ranges that overlap, or more than a small number of them, read as no
// Range at all; a malformed list stays malformed however long it is.
TEST_P(RangeBounds, OverlapOrTooManyMeansTheWholeFile) {
    const BoundCase& c = GetParam();
    std::vector<http::ByteRange> got;
    EXPECT_EQ(http::parseRange(c.range, 1000, got), c.outcome);
    if (c.outcome != http::RangeOutcome::invalid) {
        EXPECT_EQ(got.size(), c.ranges);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RangeBounds,
    ::testing::Values(
        BoundCase{"sameByteTwice", "bytes=0-0,0-0", http::RangeOutcome::whole, 0},
        BoundCase{"sharingOneByte", "bytes=0-4,4-9", http::RangeOutcome::whole, 0},
        BoundCase{"suffixOverOpenEnd", "bytes=-5,990-", http::RangeOutcome::whole, 0},
        BoundCase{"insideAnother", "bytes=100-200,0-999", http::RangeOutcome::whole, 0},
        BoundCase{"adjacentOutOfOrder", "bytes=5-9,0-4", http::RangeOutcome::ranges, 2},
        BoundCase{"atTheBound", spacedRanges(http::kMaxRanges), http::RangeOutcome::ranges, http::kMaxRanges},
        BoundCase{"pastTheBound", spacedRanges(http::kMaxRanges + 1), http::RangeOutcome::whole, 0},
        // Ranges past the end are not counted.
        BoundCase{"unsatisfiableNotCounted", spacedRanges(http::kMaxRanges) + std::string(200, ',') + ",2000-3000,5000-",
                  http::RangeOutcome::ranges, http::kMaxRanges},
        BoundCase{"malformedPastTheBound", spacedRanges(2 * http::kMaxRanges) + ",9-x", http::RangeOutcome::invalid, 0},
        BoundCase{"repeatedFlood", "bytes=0-0" + [] {
                      std::string more;
                      for (int i = 0; i < 100000; ++i) more += ",0-0";
                      return more;
                  }(),
                  http::RangeOutcome::whole, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
