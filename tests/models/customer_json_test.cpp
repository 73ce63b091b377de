/*
 * Checks how Customer records are written as JSON and read back, as whole files, single elements
 * and request bodies. Writers are held to exact text, decoders to records or error messages, and
 * the file visitor to what the list decoder gives. The later tests read an indented element in
 * place, as views into its text, and compare the result with a full decode. Those views, and the
 * value ends from which they can be found again, make sense only with the element they were taken
 * from.
 */
#include "models/customer_json.h"

#include <gtest/gtest.h>

#include "models/customer_fields.h"
#include "util/time.h"

namespace {

using models::Customer;

// Every key is written even when its text is empty, in this order and spelling, and an unset time
// appears as the first instant of year 1.
constexpr std::string_view kZeroCompact =
    R"({"id":"","createdAt":"0001-01-01T00:00:00Z","customerName":"","intendedProduct":"","version":"",)"
    R"("description":"","solution":"","type":"","module":"","statusProgress":"","reporter":""})";

// kSampleIndented spells out this record with the name Acme, so the two have to change together.
// The texts include characters that are written escaped and one raw UTF-8 letter. TextsKeyTest
// also relies on Version being 2.1 and Solution being empty.
Customer sample(std::string name) {
    Customer c;
    c.ID = "0123456789abcdef4123456789abcdef";
    c.CreatedAt = *util::parseRFC3339("2024-03-05T14:07:09.25+01:00");
    c.CustomerName = std::move(name);
    c.IntendedProduct = "Widget <Pro> & more";
    c.Version = "2.1";
    c.Description = "line one\nline two \"quoted\"";
    c.Solution = "";
    c.Type = "bug";
    c.Module = "billing";
    c.StatusProgress = "open";
    c.Reporter = "J\xC3\xBCrgen";
    return c;
}

// The two leading spaces belong to the element, but no line break follows the last brace: the
// document adds the brackets, commas and line breaks around elements.
constexpr std::string_view kSampleIndented =
    "  {\n"
    "    \"id\": \"0123456789abcdef4123456789abcdef\",\n"
    "    \"createdAt\": \"2024-03-05T14:07:09.25+01:00\",\n"
    "    \"customerName\": \"Acme\",\n"
    "    \"intendedProduct\": \"Widget \\u003cPro\\u003e \\u0026 more\",\n"
    "    \"version\": \"2.1\",\n"
    "    \"description\": \"line one\\nline two \\\"quoted\\\"\",\n"
    "    \"solution\": \"\",\n"
    "    \"type\": \"bug\",\n"
    "    \"module\": \"billing\",\n"
    "    \"statusProgress\": \"open\",\n"
    "    \"reporter\": \"J\xC3\xBCrgen\"\n"
    "  }";

// The helpers that return a value use EXPECT because GoogleTest's ASSERT macros work only in
// functions returning void.
std::string compact(const Customer& c) {
    std::string out;
    EXPECT_TRUE(models::appendCustomerCompact(out, c).has_value());
    return out;
}

// After a failure this returns an empty text, so the calling test goes on to a mismatch and does
// not touch a missing value.
std::string encode(const std::vector<Customer>& list) {
    auto doc = models::encodeCustomerFile(list);
    EXPECT_TRUE(doc.has_value()) << doc.error().message;
    return doc.value_or("");
}

// A failed decode gives an empty list, so tests assert the size before they index into the result.
std::vector<Customer> decode(std::string_view doc) {
    auto list = models::decodeCustomerFile(doc);
    EXPECT_TRUE(list.has_value()) << list.error().message;
    return list.value_or(std::vector<Customer>{});
}

std::string decodeError(std::string_view doc) {
    auto list = models::decodeCustomerFile(doc);
    return list ? std::string("<ok>") : list.error().message;
}

TEST(WriteTest, ZeroRecordHasEveryKey) { EXPECT_EQ(compact(Customer{}), kZeroCompact); }

TEST(WriteTest, CompactForm) {
    EXPECT_EQ(compact(sample("Acme")),
              R"({"id":"0123456789abcdef4123456789abcdef","createdAt":"2024-03-05T14:07:09.25+01:00",)"
              R"("customerName":"Acme","intendedProduct":"Widget \u003cPro\u003e \u0026 more","version":"2.1",)"
              R"("description":"line one\nline two \"quoted\"","solution":"","type":"bug","module":"billing",)"
              R"("statusProgress":"open","reporter":"J)" "\xC3\xBC" R"(rgen"})");
}

TEST(WriteTest, IndentedElement) {
    std::string out;
    ASSERT_TRUE(models::appendCustomerIndented(out, sample("Acme")));
    EXPECT_EQ(out, kSampleIndented);
}

// An empty list stays on one line. Otherwise elements are joined by a comma and a line break, and
// the document ends at its bracket without a final line break.
TEST(WriteTest, DocumentLayouts) {
    EXPECT_EQ(encode({}), "[]");
    EXPECT_EQ(encode({sample("Acme")}), "[\n" + std::string(kSampleIndented) + "\n]");
    Customer zero;
    const std::string zeroIndented =
        "  {\n    \"id\": \"\",\n    \"createdAt\": \"0001-01-01T00:00:00Z\",\n    \"customerName\": \"\",\n"
        "    \"intendedProduct\": \"\",\n    \"version\": \"\",\n    \"description\": \"\",\n"
        "    \"solution\": \"\",\n    \"type\": \"\",\n    \"module\": \"\",\n    \"statusProgress\": \"\",\n"
        "    \"reporter\": \"\"\n  }";
    EXPECT_EQ(encode({sample("Acme"), zero}), "[\n" + std::string(kSampleIndented) + ",\n" + zeroIndented + "\n]");
}

TEST(WriteTest, ElementOffsetsAndAppendedElements) {
    const std::vector<Customer> list = {sample("Acme"), Customer{}, sample("Zed")};
    std::vector<std::size_t> starts;
    auto doc = models::encodeCustomerFile(list, &starts);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc, encode(list));
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0], 2u);  // after "[\n"
    // Each offset points at the two spaces before the element's brace, so the text from there
    // equals what the indented writer gives for that record alone.
    for (std::size_t i = 0; i < starts.size(); ++i) {
        std::string element;
        ASSERT_TRUE(models::appendCustomerIndented(element, list[i]));
        EXPECT_EQ(doc->substr(starts[i], element.size()), element) << i;
    }

    // Growing a document in place gives what encoding the longer list gives.
    std::string grown = encode({list[0]});
    // encode does not hand out offsets, so the first element's is set by hand to 2, the length of
    // "[\n".
    std::vector<std::size_t> grownStarts = {2};
    // Cutting off the closing text reopens the document for more elements; it has to be put back
    // once they are added.
    grown.resize(grown.size() - models::kFileClose.size());
    // With false the first new element also gets a separator before it, as needed behind an
    // existing element. The offsets added count from the start of the whole document, as the
    // comparison with starts shows.
    ASSERT_TRUE(models::appendCustomerElements(grown, std::span(list).subspan(1), false, &grownStarts));
    grown.append(models::kFileClose);
    EXPECT_EQ(grown, *doc);
    EXPECT_EQ(grownStarts, starts);

    // A record that cannot be written leaves text and offsets as they were.
    Customer bad = sample("Bad");
    bad.CreatedAt.unixSeconds = 253402300800;  // year 10000
    const std::string before = grown;
    // The first of the two records could be written by itself, so this also shows that neither its
    // text nor its offset stays behind when the second one fails.
    EXPECT_FALSE(models::appendCustomerElements(grown, std::vector<Customer>{sample("Ok"), bad}, false, &grownStarts));
    EXPECT_EQ(grown, before);
    EXPECT_EQ(grownStarts, starts);
}

TEST(WriteTest, UnwritableTimeFailsTheWholeRecord) {
    Customer c = sample("Acme");
    c.CreatedAt.unixSeconds = 253402300800;  // year 10000
    // The prefix shows that a failed write keeps the text that was there before and leaves none of
    // its own.
    std::string out = "prefix";
    auto st = models::appendCustomerCompact(out, c);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("year outside of range [0,9999]"), std::string::npos);
    EXPECT_EQ(out, "prefix");
    EXPECT_FALSE(models::appendCustomerIndented(out, c));
    EXPECT_EQ(out, "prefix");
    c.CreatedAt = Customer{}.CreatedAt;
    // The year is put right first, so the offset alone is at fault: 86400 seconds are 24 hours,
    // and the hour of an RFC 3339 offset goes up to 23.
    c.CreatedAt.offsetSeconds = 86400;
    EXPECT_FALSE(models::encodeCustomerFile(std::vector<Customer>{sample("a"), c}));
}

TEST(WriteTest, InvalidUtf8BecomesReplacementPerByte) {
    Customer c;
    c.CustomerName = "a\xFF\xFE" "b";
    EXPECT_NE(compact(c).find(R"("customerName":"a\ufffd\ufffdb")"), std::string::npos);
    const auto back = decode("[" + compact(c) + "]");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].CustomerName, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

// The bytes match because the input is already in the writer's own layout; other spellings of the
// same records come back changed, as the next tests show.
TEST(ReadTest, OwnLayoutRoundTripsByteForByte) {
    const std::string doc = encode({sample("Acme"), Customer{}, sample("<B&C>")});
    const auto list = decode(doc);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], sample("Acme"));
    EXPECT_EQ(list[1], Customer{});
    EXPECT_EQ(encode(list), doc);
}

// A null document is an empty list, while a null element is one record with its initial values.
TEST(ReadTest, EmptyForms) {
    EXPECT_TRUE(decode("[]").empty());
    EXPECT_TRUE(decode("null").empty());
    EXPECT_TRUE(decode(" \n[ ]\n ").empty());
    const auto nulls = decode("[null]");
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_EQ(nulls[0], Customer{});
}

// Keys match whatever their case and are written back in the one fixed spelling. The offset -00:00
// is written as Z, and the unknown extra is dropped together with its nested value.
TEST(ReadTest, CapitalKeysFillFieldsAndWriteBackCanonically) {
    const auto list = decode(R"([{"ID":"x","CREATEDAT":"2020-01-01T00:00:00-00:00","CustomerName":"n",)"
                             R"("INTENDEDPRODUCT":"p","Version":"v","DESCRIPTION":"d","solution":"s",)"
                             R"("Type":"t","MODULE":"m","statusprogress":"sp","Reporter":"r","extra":{"a":[1]}}])");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(compact(list[0]),
              R"({"id":"x","createdAt":"2020-01-01T00:00:00Z","customerName":"n","intendedProduct":"p",)"
              R"("version":"v","description":"d","solution":"s","type":"t","module":"m","statusProgress":"sp",)"
              R"("reporter":"r"})");
}

// Trailing zeros of the fraction go on writing, so .120000000 becomes .12, and the tenth digit of
// .1234567891 is lost because times are kept in nanoseconds. A null leaves the time at zero.
TEST(ReadTest, TimesKeepTheirOffsetAndNormaliseOnWrite) {
    const auto list = decode(R"([{"createdAt":"2020-06-01T12:00:00.120000000+02:00"},{"createdAt":null},)"
                             R"({"createdAt":"2020-06-01T12:00:00.1234567891Z"}])");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].CreatedAt.offsetSeconds, 7200);
    EXPECT_NE(compact(list[0]).find(R"("createdAt":"2020-06-01T12:00:00.12+02:00")"), std::string::npos);
    EXPECT_TRUE(list[1].CreatedAt.isZero());
    EXPECT_NE(compact(list[2]).find(R"("createdAt":"2020-06-01T12:00:00.123456789Z")"), std::string::npos);
}

struct ErrorCase {
    std::string_view doc;
    std::string_view message;  // exact, or a prefix when ending in ": "
};

class FileErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FileErrorTest, FailsWithNoList) {
    const std::string got = decodeError(GetParam().doc);
    const std::string_view want = GetParam().message;
    // A time error goes on with details that the table leaves open, so only its beginning is
    // compared; rfind with position 0 matches nowhere else.
    if (want.ends_with(": ")) {
        EXPECT_EQ(got.rfind(want, 0), 0u) << got;
    } else {
        EXPECT_EQ(got, want);
    }
}

// Field errors use the written key whatever the text's spelling, so Reporter is reported as
// Customer.reporter. The date 2021-02-29 has the right form but does not exist, as 2021 is no leap
// year.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileErrorTest,
    ::testing::Values(
        ErrorCase{"", "unexpected end of JSON input"}, ErrorCase{"  \n", "unexpected end of JSON input"},
        ErrorCase{R"([{"id":"a"},{"id":"b")", "unexpected end of JSON input"},
        ErrorCase{"[\n  {\n    \"id\": \"a\"\n  }\n", "unexpected end of JSON input"},
        ErrorCase{R"([{"id":"a"}] [])", "invalid character '[' after top-level value"},
        ErrorCase{R"([{"id":"a"},])", "invalid character ']' looking for beginning of value"},
        ErrorCase{R"([{"id":"a" "b":1}])", "invalid character '\"' after object key:value pair"},
        ErrorCase{R"({"id":"a"})", "json: cannot unmarshal object into value of type []Customer"},
        ErrorCase{R"([{"id":"a"},"b"])", "json: cannot unmarshal string into value of type Customer"},
        ErrorCase{R"([{"customerName":42}])", "json: cannot unmarshal number into field Customer.customerName of type string"},
        ErrorCase{R"([{"Reporter":true}])", "json: cannot unmarshal bool into field Customer.reporter of type string"},
        ErrorCase{R"([{"createdAt":0}])", "json: cannot unmarshal number into field Customer.createdAt: input is not a JSON string"},
        ErrorCase{R"([{"createdAt":""}])", R"(parsing time "": )"},
        ErrorCase{R"([{"createdAt":"2021-02-29T00:00:00Z"}])", R"(parsing time "2021-02-29T00:00:00Z": )"},
        ErrorCase{R"([{"createdAt":"2020-01-01T00:00:00\u005a"}])", R"(parsing time "2020-01-01T00:00:00\\u005a": )"},
        // A syntax fault after a type fault still reads as a syntax fault.
        ErrorCase{R"([{"id":1},{"id":"b"}}])", "invalid character '}' after array element"}));

TEST(ReadTest, HugeStringsRoundTrip) {
    Customer c;
    c.Description.assign(3 << 20, 'x');
    c.Solution = std::string(100000, '<');
    const auto list = decode(encode({c}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], c);
}

// The brackets are never closed, yet the depth fault is reported and not the early end, because
// the limit is met first.
TEST(ReadTest, DeepNestingFailsCleanly) {
    std::string doc = "[{\"x\":" + std::string(20000, '[');
    EXPECT_EQ(decodeError(doc), "invalid character '[' exceeded max depth");
}

// The number for id and the array for createdAt raise no type fault, since a create request reads
// two fields and skips the others as unknown. Text after the object is ignored, and a null body
// gives empty fields.
TEST(CreateRequestTest, ReadsTwoFields) {
    auto r = models::decodeCreateRequest(
        R"({"CustomerName":"Acme","intendedProduct":"W","id":5,"createdAt":[],"version":"v"} trailing)");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->CustomerName, "Acme");
    EXPECT_EQ(r->IntendedProduct, "W");
    auto n = models::decodeCreateRequest("null");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->CustomerName, "");
    auto nulls = models::decodeCreateRequest(R"({"customerName":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->CustomerName, "");
}

// Among these, only the syntax and the type of the body and of customerName are at fault; an
// absent or null name is accepted, as the test above shows.
TEST(CreateRequestTest, Failures) {
    for (std::string_view body : {"", "  ", "[]", "\"x\"", "1", "{\"customerName\":1}", "{\"customerName\":\"a\"",
                                  "{\"customerName\" \"a\"}"}) {
        EXPECT_FALSE(models::decodeCreateRequest(body)) << body;
    }
    EXPECT_EQ(models::decodeCreateRequest("").error().message, "unexpected end of JSON input");
}

// An empty string counts as given, so Version holds "", while null and absence both leave a field
// unset. The createdAt value "bad" passes because an update does not read that key.
TEST(UpdateRequestTest, PresentAbsentAndEmpty) {
    auto r = models::decodeUpdateRequest(
        R"({"version":"","customerName":"n","type":null,"id":"x","createdAt":"bad","MODULE":"m"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Version, std::optional<std::string>(""));
    EXPECT_EQ(r->CustomerName, std::optional<std::string>("n"));
    EXPECT_EQ(r->Module, std::optional<std::string>("m"));
    EXPECT_FALSE(r->Type);
    EXPECT_FALSE(r->IntendedProduct);
    EXPECT_FALSE(r->Reporter);

    // In the last body the version is first set to "v" and then unset again by the null that
    // follows.
    for (std::string_view body : {"{}", "null", R"({"version":null,"reporter":null})", R"({"version":"v","version":null})"}) {
        auto e = models::decodeUpdateRequest(body);
        ASSERT_TRUE(e) << body;
        EXPECT_FALSE(e->Version || e->Reporter || e->CustomerName) << body;
    }
}

TEST(UpdateRequestTest, Failures) {
    EXPECT_EQ(models::decodeUpdateRequest(" ").error().message, "unexpected end of JSON input");
    EXPECT_EQ(models::decodeUpdateRequest(R"({"solution":{}})").error().message,
              "json: cannot unmarshal object into field UpdateCustomerRequest.solution of type string");
    // A list is refused even when it holds a single object.
    EXPECT_FALSE(models::decodeUpdateRequest("[{}]"));
}

}  // namespace

namespace {

// Collects what a visit hands over, dropping it on a restart.
struct Collected final : models::CustomerFileVisitor {
    std::vector<Customer> records;
    // The record is copied, so the collection does not depend on the reference once the call is
    // over.
    void record(const Customer& c) override { records.push_back(c); }
    // Records handed over before a restart are delivered again, so keeping them would leave
    // duplicates in the list.
    void restart() override { records.clear(); }
};

// The visit gives the records the list decoder gives, or its failure.
TEST(VisitTest, SameRecordsAndFailuresAsTheListDecoder) {
    const std::vector<std::string> docs = {
        encode({sample("Acme"), sample("Beta"), Customer{}}),
        "[]",
        "null",
        "[null, {\"customerName\": \"x\"}, null]",
        "[{\"id\": \"a\", \"version\": 1e99999}]",  // the reader starts over for this one
        "[{\"id\": \"a\"}, 5]",
        "[{\"id\": \"a\"}",
    };
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        Collected visited;
        auto st = models::visitCustomerFile(doc, visited);
        auto list = models::decodeCustomerFile(doc);
        ASSERT_EQ(st.has_value(), list.has_value());
        // Records are compared only on success. For a text such as [{"id": "a"}, 5] the visitor
        // may already have received the first record when the fault is found, whereas the list
        // decoder gives no list at all.
        if (list) {
            EXPECT_EQ(visited.records, *list);
        } else {
            EXPECT_EQ(st.error().message, list.error().message);
        }
    }
}

TEST(VisitTest, OneElementDecodesAlone) {
    auto c = models::decodeCustomerElement(kSampleIndented);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(*c, sample("Acme"));
    // The text has to be one element and nothing more, so the comma that separates elements in a
    // file must be left out by the caller.
    EXPECT_FALSE(models::decodeCustomerElement(std::string(kSampleIndented) + ","));
    EXPECT_FALSE(models::decodeCustomerElement("[]"));
}

// The texts part of an element is what appendCustomerTextsIndented writes,
// and two records' parts are equal exactly when their nine texts are.
TEST(TextsKeyTest, ElementTextsAreTheWrittenTexts) {
    std::string texts;
    models::appendCustomerTextsIndented(texts, sample("Acme"));
    EXPECT_EQ(models::indentedTexts(kSampleIndented), texts);
    // The part starts at the comma behind createdAt and stops at the closing quote of reporter,
    // before the line break and brace.
    EXPECT_TRUE(texts.starts_with(",\n    \"customerName\": \"Acme\""));
    EXPECT_TRUE(texts.ends_with("\"J\xC3\xBCrgen\""));

    Customer other = sample("Acme");
    other.ID = "different";
    other.CreatedAt = {};
    std::string same;
    models::appendCustomerTextsIndented(same, other);
    EXPECT_EQ(same, texts);  // identifier and time are no part of it

    // The pointer to member lets one loop change a different field for each entry.
    struct Change {
        const char* name;
        std::string Customer::*member;
        std::string value;
    };
    // "Acme " differs by one trailing space. Solution takes the text that Version already has, so
    // records holding the same texts under different keys must not compare equal.
    const std::vector<Change> changes = {
        {"name", &Customer::CustomerName, "Acme "},
        {"moved between fields", &Customer::Solution, "2.1"},
        {"reporter", &Customer::Reporter, "Jurgen"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        Customer c = sample("Acme");
        c.*change.member = change.value;
        std::string written;
        models::appendCustomerTextsIndented(written, c);
        EXPECT_NE(written, texts);
    }
    // A text without the nine texts gives an empty part and no failure, whether it is no element
    // at all or an element holding just an id.
    EXPECT_EQ(models::indentedTexts("[]"), "");
    EXPECT_EQ(models::indentedTexts("  {\n    \"id\": \"a\"\n  }"), "");
}

// The texts an element read in place gives: its values, unescaped.
Customer inPlaceRecord(const models::ElementTexts& t) {
    Customer c;
    c.ID = t.id.value();
    // The time has no escaped flag and is parsed from its raw characters; an element whose time
    // holds an escape is not read in place.
    c.CreatedAt = *util::parseRFC3339(t.createdAt);
    // texts and kTextFields share one order, so the index of a text also selects the member it
    // belongs to.
    for (std::size_t i = 0; i < models::kTextFields.size(); ++i) c.*models::kTextFields[i].member = t.texts[i].value();
    return c;
}

// Texts read in place that are the same views of the same element.
void expectSameViews(const models::ElementTexts& got, const models::ElementTexts& want) {
    // Comparing pointers and not contents shows that both views cover the same bytes, so both
    // sides have to be taken from the same string.
    auto same = [](const models::InPlaceText& a, const models::InPlaceText& b) {
        return a.contents.data() == b.contents.data() && a.contents.size() == b.contents.size() && a.escaped == b.escaped;
    };
    EXPECT_EQ(got.element.data(), want.element.data());
    EXPECT_EQ(got.element.size(), want.element.size());
    EXPECT_TRUE(same(got.id, want.id));
    EXPECT_EQ(got.createdAt.data(), want.createdAt.data());
    EXPECT_EQ(got.createdAt.size(), want.createdAt.size());
    for (std::size_t i = 0; i < want.texts.size(); ++i) EXPECT_TRUE(same(got.texts[i], want.texts[i])) << i;
}

// Every element the writer makes is read in place, as the decoder reads it,
// and from where its values were found once, the same.
TEST(InPlaceTest, WrittenElementsReadAsDecoded) {
    std::vector<Customer> records = {sample("Acme"), Customer{}};
    Customer odd = sample("a,b \"c\" \\d\r\n\t\x01 \xE2\x80\xA8 \xFF bad");
    odd.ID = "id \"with\" quotes";
    odd.CreatedAt = *util::parseRFC3339("1999-12-31T23:59:59.000000001-09:30");
    // The final backslash is written doubled just before the closing quote. A search that looked
    // only at the character before the quote would take the quote for an escaped one and run on.
    odd.Solution = std::string(5000, 'x') + "\\";
    records.push_back(odd);
    Customer html = sample("<b>&amp;</b>");
    html.ID = "a&b";
    html.CreatedAt = util::Time{1700000000, 5, 3661};  // an offset with seconds, written in minutes
    html.Reporter = "\xE2\x80\xA9";
    records.push_back(html);
    for (const Customer& c : records) {
        std::string element;
        ASSERT_TRUE(models::appendCustomerIndented(element, c));
        models::ElementTexts texts;
        ASSERT_TRUE(models::elementTextsInPlace(element, texts)) << element;
        EXPECT_EQ(texts.element, element);
        const auto decoded = models::decodeCustomerElement(element);
        ASSERT_TRUE(decoded);
        // The comparison is with the decoded record and not with c, because writing changes some
        // values: the byte FF comes back as U+FFFD, and the offset of 3661 seconds loses its odd
        // second.
        EXPECT_EQ(inPlaceRecord(texts), *decoded);
        std::string time;
        ASSERT_TRUE(util::appendRFC3339(time, decoded->CreatedAt));
        // Formatting the decoded time again gives the same characters, so the view holds the time
        // in the writer's own form.
        EXPECT_EQ(texts.createdAt, time);

        const auto ends = models::ElementValueEnds::of(element);
        ASSERT_TRUE(ends.known());
        // The writer finds the same while writing it, after other text.
        std::string after = "[\n";
        // These ends are taken behind two bytes of other text and still equal those of the element
        // alone, so they count from the element's start and not from the start of the string.
        models::ElementValueEnds written;
        ASSERT_TRUE(models::appendCustomerIndented(after, c, written));
        EXPECT_EQ(after.substr(2), element);
        EXPECT_TRUE(written == ends);
        models::ElementTexts fromEnds;
        ASSERT_TRUE(ends.texts(element, fromEnds));
        expectSameViews(fromEnds, texts);
        // An ID written with an escape has no plain view: the quotes in one record and the & in
        // another are escaped, so those two give nothing. The empty ID of the second record does
        // give a view, an empty one.
        const std::optional<std::string_view> id = ends.plainId(element);
        EXPECT_EQ(id.has_value(), !texts.id.escaped);
        if (id) {
            EXPECT_EQ(*id, c.ID);
        }
    }
}

// Ends are kept for exactly the elements read in place whose offsets fit
// in 16 bits; the others are read again by whoever needs their texts.
TEST(InPlaceTest, EndsAreKeptForElementsUpTo64KiB) {
    Customer c = sample("Acme");
    // With an empty Reporter the element is as short as it gets, and each r adds one byte, so
    // every size in the loop is met exactly. The largest 16-bit value is 65535, which makes 65536
    // the first size without ends.
    c.Reporter.clear();
    std::string shortest;
    ASSERT_TRUE(models::appendCustomerIndented(shortest, c));
    for (std::size_t size : {std::size_t{1000}, std::size_t{65535}, std::size_t{65536}, std::size_t{70000}}) {
        c.Reporter = std::string(size - shortest.size(), 'r');
        std::string element;
        ASSERT_TRUE(models::appendCustomerIndented(element, c));
        ASSERT_EQ(element.size(), size);
        models::ElementTexts texts;
        // Reading in place has no such limit and succeeds at all four sizes; only the keeping of
        // ends depends on the length.
        ASSERT_TRUE(models::elementTextsInPlace(element, texts));
        const auto ends = models::ElementValueEnds::of(element);
        EXPECT_EQ(ends.known(), size <= 65535) << size;
        std::string again;
        models::ElementValueEnds written;
        ASSERT_TRUE(models::appendCustomerIndented(again, c, written));
        EXPECT_TRUE(written == ends) << size;
        models::ElementTexts fromEnds;
        // texts reports failure when no ends are known, so fromEnds is looked at only in the other
        // case.
        EXPECT_EQ(ends.texts(element, fromEnds), ends.known());
        if (ends.known()) expectSameViews(fromEnds, texts);
    }
}

// Elements laid out otherwise, or holding what only the parser reads, are
// left to the decoder; those read in place read as decoded.
TEST(InPlaceTest, OtherElementsAreLeftToTheDecoder) {
    auto edited = [](std::string_view from, std::string_view to) {
        std::string element(kSampleIndented);
        // The first occurrence is the one replaced. If nothing is found, replace would throw for a
        // position past the end, so every from has to occur in the sample.
        const std::size_t at = element.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return element.replace(at, from.size(), to);
    };
    struct Case {
        std::string element;
        bool inPlace;
    };
    const std::vector<Case> cases = {
        {std::string(kSampleIndented), true},
        {edited("Acme", "Acme \\u00E9 \\/ \\u0041"), true},
        {edited("Acme", "smile \\ud83d\\ude00"), false},
        {edited("+01:00", "Z"), true},
        {edited("+01:00", "+00:00"), false},
        {edited(".25+", ".250+"), false},
        {edited("14:07", "14\\u003a07"), false},
        {edited("\"version\": ", "\"version\":"), false},
        {edited("\"version\"", "\"Version\""), false},
        {edited("\"type\": \"bug\",\n    \"module\": \"billing\"", "\"module\": \"billing\",\n    \"type\": \"bug\""), false},
        {edited("\n  }", "\n}"), false},
        {edited("\n  }", "\n  } "), false},
        {edited("  {", " {"), false},
    };
    for (const Case& c : cases) {
        models::ElementTexts texts;
        ASSERT_EQ(models::elementTextsInPlace(c.element, texts), c.inPlace) << c.element;
        EXPECT_EQ(models::ElementValueEnds::of(c.element).known(), c.inPlace) << c.element;
        if (c.inPlace) {
            const auto decoded = models::decodeCustomerElement(c.element);
            ASSERT_TRUE(decoded) << c.element;
            EXPECT_EQ(inPlaceRecord(texts), *decoded) << c.element;
        }
    }
    models::ElementTexts texts;
    for (std::string_view broken : {std::string_view(""), std::string_view("  {"), kSampleIndented.substr(0, 60)}) {
        EXPECT_FALSE(models::elementTextsInPlace(broken, texts)) << broken;
    }
}

}  // namespace
