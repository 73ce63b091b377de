/*
 * Feeds JSON texts to json::readRecords with a small record shape and checks the records, the
 * number of restarts and the error texts that come out. readList and readBody each pair the shape
 * with one set of options and hand a Recorder to the reader as its sink. The Recorder rebuilds
 * Items from the callbacks, and errorOf turns the resulting status into a string for comparison.
 * List mode expects an array and checks the text to its end; body mode expects one record and
 * ignores what follows it.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "json/syntax.h"

namespace {

using json::FieldKind;

// An entry's position is the field number the Recorder receives: 0 kind, 1 status, 2 when, 3 note.
// Reordering the table without changing the numbers in setText and clearText would put values into
// the wrong members.
constexpr std::array<json::FieldShape, 4> kFields{{
    {"kind", FieldKind::Text},
    {"status", FieldKind::Text},
    {"when", FieldKind::Time},
    {"note", FieldKind::OptionalText},
}};
// The name given here shows up in error texts, as in "field Item.kind".
constexpr json::RecordShape kShape{"Item", kFields};

struct Item {
    std::string kind;
    std::string status;
    std::optional<util::Time> when;
    std::optional<std::string> note;
};

// beginRecord adds an empty Item and the value callbacks write to the last one, so a record has to
// begin before its first value arrives.
class Recorder final : public json::RecordSink {
public:
    void beginRecord() override { items.emplace_back(); }
    // A repeated call for a field replaces the earlier value, which lets a later duplicate key
    // win. Field 2 has no branch because times come through setTime.
    void setText(std::size_t f, std::string_view v) override {
        Item& it = items.back();
        if (f == 0) it.kind.assign(v);
        if (f == 1) it.status.assign(v);
        if (f == 3) it.note.emplace(v);
    }
    // Only note can be unset again; for kind and status the earlier text stays.
    void clearText(std::size_t f) override {
        if (f == 3) items.back().note.reset();
    }
    // The field number can be ignored because the shape has a single Time field.
    void setTime(std::size_t, const util::Time& t) override { items.back().when = t; }
    // The reader delivers the records again after this call, so those of the first pass must go.
    // The counter is kept to let a test see that a second pass took place.
    void restart() override {
        items.clear();
        ++restarts;
    }

    std::vector<Item> items;
    int restarts = 0;
};

// topTypeName is the type named when the outermost value is of the wrong kind: {} is reported
// against []Item, while the element in [1] is reported against Item.
constexpr json::ReadOptions kList{.arrayOfRecords = true, .firstValueOnly = false, .topTypeName = "[]Item"};
// The outermost value is the record itself here, so a wrong one is reported under the shape's
// name: the text [] gives "array into value of type Item".
constexpr json::ReadOptions kBody{.arrayOfRecords = false, .firstValueOnly = true, .topTypeName = {}};

struct Outcome {
    util::Status status;
    Recorder rec;
};

Outcome readList(std::string_view text) {
    Outcome o;
    o.status = json::readRecords(text, kShape, kList, o.rec);
    return o;
}

Outcome readBody(std::string_view text) {
    Outcome o;
    o.status = json::readRecords(text, kShape, kBody, o.rec);
    return o;
}

// Success maps to "<ok>", so a test that expects a failure shows a plain mismatch and does not ask
// a good status for its error.
std::string errorOf(const Outcome& o) { return o.status ? std::string("<ok>") : o.status.error().message; }

// The key is pasted between JSON quotes as it stands, so a backslash in it begins a JSON escape.
struct KeyCase {
    std::string_view key;
    bool matches;
};

// Names the case by its key with its bytes escaped, so test names stay
// plain text.
void PrintTo(const KeyCase& c, std::ostream* os) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    *os << '"';
    // The byte is unsigned so that values from 0x80 up give valid indexes into kHex: 0xE2 gives 14
    // and 2, printed as \xE2. With a signed char the shift would give a negative index.
    for (unsigned char ch : c.key) {
        if (ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\') {
            *os << static_cast<char>(ch);
        } else {
            *os << "\\x" << kHex[ch >> 4] << kHex[ch & 0xF];
        }
    }
    *os << '"' << (c.matches ? " matches" : " does not match");
}

class KeyMatchTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyMatchTest, MatchesExactlyOrByFolding) {
    const std::string doc = "[{\"" + std::string(GetParam().key) + "\":\"v\"}]";
    auto o = readList(doc);
    ASSERT_TRUE(o.status) << o.status.error().message;
    ASSERT_EQ(o.rec.items.size(), 1u);
    // A key that does not match is skipped as unknown, so the record still exists and kind keeps
    // its empty initial value.
    EXPECT_EQ(o.rec.items[0].kind, GetParam().matches ? "v" : "");
}

// U+212A folds to k under Unicode simple case folding, but the dotless i, U+0131, has no such
// folding to i. Escapes in a key are decoded before it is compared.
INSTANTIATE_TEST_SUITE_P(Cases, KeyMatchTest,
                         ::testing::Values(KeyCase{"kind", true}, KeyCase{"KIND", true}, KeyCase{"kInD", true},
                                           KeyCase{"\xE2\x84\xAAind", true},     // KELVIN SIGN
                                           KeyCase{"\\u212aind", true},          // the same, escaped
                                           KeyCase{"\\u006bind", true},          // escaped ASCII
                                           KeyCase{"k\xC4\xB1nd", false},        // dotless i
                                           KeyCase{"kind ", false}, KeyCase{"kin", false},
                                           KeyCase{"kinds", false}, KeyCase{"", false}));

// C5 BF is U+017F, the long s. The key takes 8 bytes against the 6 of "status", so a comparison
// that first required equal byte lengths would miss it.
TEST(KeyMatchTest, LongSFoldsToS) {
    auto o = readList("[{\"\xC5\xBFTATU\xC5\xBF\":\"open\"}]");
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.rec.items[0].status, "open");
}

// KIND folds to the same field as kind, so "a" is replaced by "b". The null leaves status at "s"
// but empties note, the optional field.
TEST(ReaderTest, LaterDuplicateWinsAndNullLeavesTextAlone) {
    auto o = readList(R"([{"kind":"a","KIND":"b","status":"s","status":null,"note":"n","note":null}])");
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.rec.items[0].kind, "b");
    EXPECT_EQ(o.rec.items[0].status, "s");
    EXPECT_FALSE(o.rec.items[0].note.has_value());
}

// A null element counts as a record with its initial values, so the list gives three. A null
// document succeeds without beginning any record, in both modes.
TEST(ReaderTest, NullElementsAndDocument) {
    auto o = readList(R"([null, {}, null])");
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.rec.items.size(), 3u);
    auto n = readList(" null ");
    ASSERT_TRUE(n.status);
    EXPECT_TRUE(n.rec.items.empty());
    auto b = readBody("null");
    ASSERT_TRUE(b.status);
    EXPECT_TRUE(b.rec.items.empty());
}

// A skipped value needs only to be well-formed: 1e999 is beyond the range of a double and still
// passes. The kind inside x belongs to the nested object and must not reach the record.
TEST(ReaderTest, UnknownKeysWithAnyValueAreIgnored) {
    auto o = readList(R"([{"x":{"kind":"no","y":[1,{"z":[]}]},"kind":"yes","n":1e999,"m":-1e-99999999999,
                          "big":123456789012345678901234567890,"t":true,"u":null,"s":"\u00e9"}])");
    ASSERT_TRUE(o.status) << o.status.error().message;
    ASSERT_EQ(o.rec.items.size(), 1u);
    EXPECT_EQ(o.rec.items[0].kind, "yes");
}

// The long exponent makes the reader start over once. If Recorder::restart did not clear its
// items, those of the first pass would remain and the count would exceed 2.
TEST(ReaderTest, HugeExponentsReadOnce) {
    auto o = readList(R"([{"kind":"a"},{"x":1e99999999999999999999,"kind":"b"}])");
    ASSERT_TRUE(o.status) << o.status.error().message;
    ASSERT_EQ(o.rec.items.size(), 2u);
    EXPECT_EQ(o.rec.items[1].kind, "b");
    EXPECT_EQ(o.rec.restarts, 1);
    // A huge exponent must not change which fault is reported: both texts fail as they would with
    // an ordinary number.
    EXPECT_EQ(errorOf(readList(R"([{"kind":1e99999999999}])")),
              "json: cannot unmarshal number into field Item.kind of type string");
    EXPECT_EQ(errorOf(readList(R"([{"x":1e99999999999}] x)")), "invalid character 'x' after top-level value");
}

// Each round adds 6 decoded bytes, 30000 in all, so a sink or reader that kept only one part of a
// long string would fail here.
TEST(ReaderTest, StringsDeliveredInPartsAreWhole) {
    std::string longText;
    std::string escaped;
    for (int i = 0; i < 5000; ++i) {
        longText += "ab\"\n\xC3\xA9";
        escaped += "ab\\\"\\n\\u00e9";
    }
    // The escaped text also serves as a key. It matches no field, so its value 1 is skipped
    // without a type fault.
    auto o = readList("[{\"kind\":\"" + escaped + "\",\"" + escaped + "\":1,\"status\":\"" + std::string(100000, 'q') +
                      "\"}]");
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.rec.items[0].kind, longText);
    EXPECT_EQ(o.rec.items[0].status, std::string(100000, 'q'));
}

TEST(ReaderTest, InvalidUtf8PassesThroughRaw) {
    // The literal is split before b because b is a hex digit and would otherwise be taken into the
    // \xC0 escape.
    auto o = readList("[{\"kind\":\"a\xFF\xC0" "b\"}]");
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.rec.items[0].kind, "a\xFF\xC0" "b");
}

TEST(ReaderTest, TimeIsReadFromTheCharactersAsTheyStand) {
    auto ok = readList(R"([{"when":"2020-01-02T03:04:05.5+01:00"},{"when":null}])");
    ASSERT_TRUE(ok.status);
    ASSERT_TRUE(ok.rec.items[0].when.has_value());
    EXPECT_EQ(ok.rec.items[0].when->offsetSeconds, 3600);
    // The fraction .5 is half a second, counted in nanoseconds.
    EXPECT_EQ(ok.rec.items[0].when->nanos, 500000000);
    EXPECT_FALSE(ok.rec.items[1].when.has_value());

    // Escapes are not decoded, even when they spell valid text.
    EXPECT_EQ(errorOf(readList(R"([{"when":"2020-01-02T03:04:05\u005a"}])")).rfind(
                  R"(parsing time "2020-01-02T03:04:05\\u005a": )", 0),
              0u);
    EXPECT_EQ(errorOf(readList(R"([{"kind":"\n","when":"\u0032020-01-02T03:04:05Z"}])")).rfind(
                  R"(parsing time "\\u0032020-01-02T03:04:05Z": )", 0),
              0u);
    // An empty string is a time that fails to parse; unlike null, it does not count as absent.
    EXPECT_EQ(errorOf(readList(R"([{"when":""}])")).rfind(R"(parsing time "": )", 0), 0u);
    EXPECT_EQ(errorOf(readList(R"([{"when":5}])")),
              "json: cannot unmarshal number into field Item.when: input is not a JSON string");
    EXPECT_EQ(errorOf(readList(R"([{"when":{}}])")),
              "json: cannot unmarshal object into field Item.when: input is not a JSON string");
}

struct ErrorCase {
    std::string_view text;
    std::string_view message;
};

class ListErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ListErrorTest, Fails) { EXPECT_EQ(errorOf(readList(GetParam().text)), GetParam().message); }

// A type fault is reported only when the rest of the text is well-formed: in the case with status
// x, the earlier fault on kind gives way to the bad character. Fields are named as the shape
// spells them, so KIND is reported as Item.kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListErrorTest,
    ::testing::Values(
        ErrorCase{"", "unexpected end of JSON input"}, ErrorCase{" \n", "unexpected end of JSON input"},
        ErrorCase{R"([{"kind":"a"})", "unexpected end of JSON input"},
        ErrorCase{R"([{"kind":"a"},)", "unexpected end of JSON input"},
        ErrorCase{R"([{"kind":"a)", "unexpected end of JSON input"},
        ErrorCase{"{}", "json: cannot unmarshal object into value of type []Item"},
        ErrorCase{"\"x\"", "json: cannot unmarshal string into value of type []Item"},
        ErrorCase{"true", "json: cannot unmarshal bool into value of type []Item"},
        ErrorCase{"[1]", "json: cannot unmarshal number into value of type Item"},
        ErrorCase{"[[]]", "json: cannot unmarshal array into value of type Item"},
        ErrorCase{R"([{"kind":1}])", "json: cannot unmarshal number into field Item.kind of type string"},
        ErrorCase{R"([{"KIND":[]}])", "json: cannot unmarshal array into field Item.kind of type string"},
        ErrorCase{R"([{"note":false}])", "json: cannot unmarshal bool into field Item.note of type string"},
        // The first fault of a kind counts; syntax faults win.
        ErrorCase{R"([{"kind":1},{"status":{}}])", "json: cannot unmarshal number into field Item.kind of type string"},
        ErrorCase{R"([{"kind":1},{"status":x}])", "invalid character 'x' looking for beginning of value"},
        ErrorCase{R"([{"kind":1}] ])", "invalid character ']' after top-level value"},
        ErrorCase{R"([{"kind":"a"}]x)", "invalid character 'x' after top-level value"},
        ErrorCase{R"([{"kind":"a"}}])", "invalid character '}' after array element"},
        ErrorCase{R"([{"kind" "a"}])", "invalid character '\"' after object key"},
        ErrorCase{R"([{"kind":"a",}])", "invalid character '}' looking for beginning of object key string"},
        ErrorCase{R"([{"kind":"\ud800"}])", "invalid character '\"' after \\u escape (unpaired surrogate)"},
        ErrorCase{"[{\"kind\":\"a\x01\"}]", "invalid character '\\x01' in string literal"}));

// In list mode such trailing text would be a fault.
TEST(BodyTest, OnlyTheFirstValueIsRead) {
    for (std::string_view text : {R"({"kind":"a"} garbage)", R"({"kind":"a"}{)", R"({"kind":"a"}])"}) {
        auto o = readBody(text);
        ASSERT_TRUE(o.status) << text;
        ASSERT_EQ(o.rec.items.size(), 1u);
        EXPECT_EQ(o.rec.items[0].kind, "a");
    }
    EXPECT_TRUE(readBody("null x").status);
    // The value ends with the literal's last letter; no separator is needed after it.
    EXPECT_TRUE(readBody("nullx").status);
}

TEST(BodyTest, Failures) {
    EXPECT_EQ(errorOf(readBody("")), "unexpected end of JSON input");
    EXPECT_EQ(errorOf(readBody(" \t\r\n")), "unexpected end of JSON input");
    EXPECT_EQ(errorOf(readBody(R"({"kind":)")), "unexpected end of JSON input");
    EXPECT_EQ(errorOf(readBody("[]")), "json: cannot unmarshal array into value of type Item");
    EXPECT_EQ(errorOf(readBody("12x")), "json: cannot unmarshal number into value of type Item");
    // The x lies after the first value and is not looked at, so the type fault stands. In list
    // mode the x would win.
    EXPECT_EQ(errorOf(readBody(R"({"kind":1} x)")), "json: cannot unmarshal number into field Item.kind of type string");
    EXPECT_EQ(errorOf(readBody(R"({"kind" 1})")), "invalid character '1' after object key");
}

TEST(DepthTest, TooDeepFailsWithoutCrashing) {
    const std::size_t n = json::kMaxDepth;
    // The outer array and the record's object take two levels, so n - 2 brackets reach kMaxDepth
    // exactly and n - 1 go one level too deep.
    auto ok = readList("[{\"x\":" + std::string(n - 2, '[') + std::string(n - 2, ']') + "}]");
    EXPECT_TRUE(ok.status) << ok.status.error().message;
    auto deep = readList("[{\"x\":" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}]");
    EXPECT_EQ(errorOf(deep), "invalid character '[' exceeded max depth");
    // A second '{' is already no valid object key, so only the failure is checked and not its
    // message.
    auto deepBody = readBody(std::string(n + 1, '{'));
    EXPECT_FALSE(deepBody.status);
}

}  // namespace
