/*
 * Checks that RFC 3339 times are written, read back and refused as expected, with tables of cases
 * run through parameterized tests. The helpers at() and format() build a Time and turn it into
 * text, so the parse tests also lean on the writer to show what was read. A further test holds
 * isRFC3339AsWritten() against an actual read and rewrite, and the last one takes the current time
 * through the same round trip.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using util::Time;

constexpr std::int64_t kHour = 3600;
// 2020-01-02T03:04:05Z
constexpr std::int64_t kSample = 1577934245;

// The offset changes how the instant is shown, not the instant itself: at(kSample) and at(kSample,
// 0, kHour) are the same moment, written 03:04:05Z and 04:04:05+01:00.
Time at(std::int64_t unix, std::int32_t nanos = 0, std::int32_t offset = 0) {
    Time t;
    t.unixSeconds = unix;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

std::string format(const Time& t) {
    std::string out;
    auto st = util::appendRFC3339(out, t);
    // EXPECT is used because ASSERT cannot return from a function with a result. The streamed
    // message is evaluated on failure alone, so error() is not touched when the call succeeded.
    EXPECT_TRUE(st.has_value()) << st.error().message;
    return out;
}

struct FormatCase {
    Time time;
    std::string_view text;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, WritesText) { EXPECT_EQ(format(GetParam().time), GetParam().text); }

// The local clock is unixSeconds plus the offset: 03:04:05 less 5:30 gives 21:34:05 on the day
// before. The seconds of an offset still move the clock though the suffix drops them, so 1 h 30 s
// shows 04:04:35+01:00. Nanos count forward even before 1970, which makes -1 s with 500,000,000 ns
// half a second before the epoch. Trailing zeros of the fraction are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTest,
    ::testing::Values(FormatCase{Time{}, "0001-01-01T00:00:00Z"},
                      FormatCase{at(0), "1970-01-01T00:00:00Z"},
                      FormatCase{at(kSample), "2020-01-02T03:04:05Z"},
                      FormatCase{at(kSample, 120000000), "2020-01-02T03:04:05.12Z"},
                      FormatCase{at(kSample, 5), "2020-01-02T03:04:05.000000005Z"},
                      FormatCase{at(kSample, 999999999), "2020-01-02T03:04:05.999999999Z"},
                      // Shown at its own offset.
                      FormatCase{at(kSample, 0, kHour), "2020-01-02T04:04:05+01:00"},
                      FormatCase{at(kSample, 0, -(5 * kHour + 30 * 60)), "2020-01-01T21:34:05-05:30"},
                      FormatCase{at(kSample, 0, 23 * kHour + 59 * 60 + 59), "2020-01-03T03:04:04+23:59"},
                      // Seconds of an offset are not written.
                      FormatCase{at(kSample, 0, kHour + 30), "2020-01-02T04:04:35+01:00"},
                      FormatCase{at(-1, 500000000), "1969-12-31T23:59:59.5Z"},
                      FormatCase{at(-62167219200), "0000-01-01T00:00:00Z"},
                      FormatCase{at(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
                      FormatCase{at(951782400), "2000-02-29T00:00:00Z"}));

TEST(FormatTest, ZeroTimeWhateverTheOffsetIsShownAtItsOffset) {
    Time t;
    EXPECT_TRUE(t.isZero());
    EXPECT_EQ(format(t), "0001-01-01T00:00:00Z");
}

struct BadFormatCase {
    Time time;
    std::string_view message;
};

class BadFormatTest : public ::testing::TestWithParam<BadFormatCase> {};

TEST_P(BadFormatTest, FailsWithoutWriting) {
    // Text already in the buffer shows that a failed call neither appends a partial time nor
    // clears what the caller had.
    std::string out = "keep";
    auto st = util::appendRFC3339(out, GetParam().time);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, GetParam().message);
    EXPECT_EQ(out, "keep");
}

// The year is judged on the local clock: 253402300799 is the last second of 9999 in UTC, but one
// hour of offset carries it into year 10000. At the other end, -62167219200 opens year 0 and one
// second less falls out. INT64_MAX plus an offset would overflow 64 bits, and must give the year
// error instead of wrapping round to a plausible date.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFormatTest,
    ::testing::Values(BadFormatCase{at(253402300800), "year outside of range [0,9999]"},
                      BadFormatCase{at(-62167219201), "year outside of range [0,9999]"},
                      BadFormatCase{at(253402300799, 0, kHour), "year outside of range [0,9999]"},
                      BadFormatCase{at(0, 0, 24 * kHour), "timezone hour outside of range [0,23]"},
                      BadFormatCase{at(0, 0, -24 * kHour), "timezone hour outside of range [0,23]"},
                      BadFormatCase{at(INT64_MAX, 0, kHour), "year outside of range [0,9999]"}));

struct ParseCase {
    std::string_view text;
    Time time;
    std::string_view rewritten;  // the text written again
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsAndWritesBack) {
    auto t = util::parseRFC3339(GetParam().text);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(*t, GetParam().time);
    // Writing the value again shows its offset and its fraction in the text, whatever the
    // comparison of two Time values takes into account.
    EXPECT_EQ(format(*t), GetParam().rewritten);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{"2020-01-02T03:04:05Z", at(kSample), "2020-01-02T03:04:05Z"},
        ParseCase{"2020-01-02T03:04:05.12Z", at(kSample, 120000000), "2020-01-02T03:04:05.12Z"},
        ParseCase{"2020-01-02T03:04:05.120000Z", at(kSample, 120000000), "2020-01-02T03:04:05.12Z"},
        ParseCase{"2020-01-02T03:04:05.000Z", at(kSample), "2020-01-02T03:04:05Z"},
        ParseCase{"2020-01-02T03:04:05.000000005Z", at(kSample, 5), "2020-01-02T03:04:05.000000005Z"},
        // Digits after the ninth are cut, never rounded up.
        ParseCase{"2020-01-02T03:04:05.1234567899999Z", at(kSample, 123456789),
                  "2020-01-02T03:04:05.123456789Z"},
        ParseCase{"2020-01-02T03:04:05.9999999999Z", at(kSample, 999999999),
                  "2020-01-02T03:04:05.999999999Z"},
        ParseCase{"2020-01-02T03:04:05+00:00", at(kSample), "2020-01-02T03:04:05Z"},
        ParseCase{"2020-01-02T03:04:05-00:00", at(kSample), "2020-01-02T03:04:05Z"},
        ParseCase{"2020-01-02T04:04:05+01:00", at(kSample, 0, kHour), "2020-01-02T04:04:05+01:00"},
        ParseCase{"2020-01-01T21:34:05-05:30", at(kSample, 0, -(5 * kHour + 1800)), "2020-01-01T21:34:05-05:30"},
        ParseCase{"2020-01-02T03:04:05+23:59", at(kSample - 23 * kHour - 59 * 60, 0, 23 * kHour + 59 * 60),
                  "2020-01-02T03:04:05+23:59"},
        ParseCase{"2000-02-29T00:00:00Z", at(951782400), "2000-02-29T00:00:00Z"},
        ParseCase{"0001-01-01T00:00:00Z", Time{}, "0001-01-01T00:00:00Z"},
        ParseCase{"0000-01-01T00:00:00Z", at(-62167219200), "0000-01-01T00:00:00Z"},
        ParseCase{"9999-12-31T23:59:59.999999999Z", at(253402300799, 999999999),
                  "9999-12-31T23:59:59.999999999Z"}));

class BadParseTest : public ::testing::TestWithParam<std::string_view> {};

TEST_P(BadParseTest, FailsQuotingTheText) {
    const std::string_view text = GetParam();
    auto t = util::parseRFC3339(text);
    ASSERT_FALSE(t.has_value());
    const std::string quoted = "parsing time \"" + std::string(text) + "\": ";
    // Searching backwards from position 0 can match at the start only, so this tests for a prefix.
    // The reason after the quoted text is left open here.
    EXPECT_EQ(t.error().message.rfind(quoted, 0), 0u) << t.error().message;
}

// Most of these are one step from a valid time: 1900 is no leap year because it divides by 100 but
// not by 400, second 60 is refused, and so are lower-case t and z, a comma before the fraction and
// blanks at either end.
INSTANTIATE_TEST_SUITE_P(Cases, BadParseTest,
                         ::testing::Values("", "2021-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
                                           "2020-13-01T00:00:00Z", "2020-00-01T00:00:00Z",
                                           "2020-04-31T00:00:00Z", "2020-01-00T00:00:00Z",
                                           "2020-01-01T24:00:00Z", "2020-01-01T23:60:00Z",
                                           "2020-01-01T23:59:60Z", "2020-01-01T00:00:00",
                                           "2020-01-01t00:00:00Z", "2020-01-01T00:00:00z",
                                           "2020-01-01 00:00:00Z", "2020-01-01T00:00:00.Z",
                                           "2020-01-01T00:00:00,5Z", "2020-01-01T1:00:00Z",
                                           "20-01-01T00:00:00Z", "+2020-01-01T00:00:00Z",
                                           "2020-01-01T00:00:00+24:00", "2020-01-01T00:00:00+01:60",
                                           "2020-01-01T00:00:00+0100", "2020-01-01T00:00:00+01",
                                           "2020-01-01T00:00:00+01:00:00", "2020-01-01T00:00:00Z ",
                                           " 2020-01-01T00:00:00Z", "2020-01-01T00:00:00ZZ"));

TEST(ParseTest, MessagesNameTheFault) {
    EXPECT_EQ(util::parseRFC3339("2020-13-01T00:00:00Z").error().message,
              "parsing time \"2020-13-01T00:00:00Z\": month out of range");
    EXPECT_EQ(util::parseRFC3339("2021-02-29T00:00:00Z").error().message,
              "parsing time \"2021-02-29T00:00:00Z\": day out of range");
    EXPECT_EQ(util::parseRFC3339("2020-01-01T24:00:00Z").error().message,
              "parsing time \"2020-01-01T24:00:00Z\": hour out of range");
}

TEST(ParseTest, QuotingEscapesWhatWouldGarbleTheMessage) {
    // A quote and a backslash get a backslash in front, the control byte and the stray byte FF
    // turn into \x and two hex digits, and the well-formed two-byte character passes unchanged.
    EXPECT_EQ(util::parseRFC3339("a\"b\\c\x01\xff\xc3\xa9").error().message.rfind(
                  "parsing time \"a\\\"b\\\\c\\x01\\xff\xc3\xa9\": ", 0),
              0u);
    EXPECT_EQ(util::parseRFC3339("2020-01-01T00:00:00\\u005a").error().message.rfind(
                  "parsing time \"2020-01-01T00:00:00\\\\u005a\": ", 0),
              0u);
}

// Written texts are exactly those that read and write back unchanged.
TEST(AsWrittenTest, AgreesWithReadingAndWritingBack) {
    std::vector<std::string> texts = {
        "2020-01-02T03:04:05Z", "2020-01-02T03:04:05.1Z", "2020-01-02T03:04:05.10Z",
        "2020-01-02T03:04:05.123456789Z", "2020-01-02T03:04:05.1234567891Z", "2020-01-02T03:04:05.0Z",
        "2020-01-02T03:04:05.Z", "2020-01-02T03:04:05+00:00", "2020-01-02T03:04:05-00:00",
        "2020-01-02T03:04:05+00:01", "2020-01-02T03:04:05-23:59", "2020-01-02T03:04:05+24:00",
        "2020-01-02T03:04:05+01:60", "2020-01-02T03:04:05+1:00", "2020-01-02T03:04:05+01:00Z",
        "2020-01-02T03:04:05z", "2020-01-02t03:04:05Z", "2020-01-02T03:04:05", "2020-01-02T03:04:05ZZ",
        "2020-02-30T00:00:00Z", "2000-02-29T23:59:59.5-05:30", "0000-01-01T00:00:00+01:00",
        "9999-12-31T23:59:59-01:00", "2020-01-02T03:04:05.999999999+14:00", "2020-01-02T03:04:05.5",
    };
    // Every date of a leap year and a common one, at an odd clock time.
    for (std::int64_t day = 0; day < 2 * 366; ++day) {
        // At -07:00 the first text is 2020-01-01T20:04:05.7-07:00, and 732 steps of a day run
        // through 2020 and 2021 to 2022-01-01.
        texts.push_back(format(at(kSample + day * 86400, 700000000, -7 * kHour)));
        // Index 8 is the tens digit of the day. Step 0 keeps 2020-01-01, while step 3 turns
        // 2020-01-04 into 2020-01-34, which must be refused by both ways of checking.
        texts.back()[8] = static_cast<char>('0' + day % 4);  // sometimes a day that does not exist
    }
    for (const std::string& text : texts) {
        const auto t = util::parseRFC3339(text);
        // The test of t comes first so that a text that could not be read is never dereferenced.
        const bool asWritten = t && format(*t) == text;
        EXPECT_EQ(util::isRFC3339AsWritten(text), asWritten) << text;
    }
}

TEST(NowTest, CarriesTheLocalOffsetOfThatInstant) {
    const Time t = util::now();
    EXPECT_GE(t.nanos, 0);
    EXPECT_LT(t.nanos, 1000000000);
    std::tm local{};
    const std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
    ASSERT_NE(localtime_r(&secs, &local), nullptr);
    // tm_gmtoff is in seconds east of UTC and is looked up for the very second in t, so a daylight
    // saving change between two clock readings cannot upset the comparison.
    EXPECT_EQ(t.offsetSeconds, local.tm_gmtoff);
    std::string out;
    EXPECT_TRUE(util::appendRFC3339(out, t).has_value());
    auto back = util::parseRFC3339(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->unixSeconds, t.unixSeconds);
}

}  // namespace
