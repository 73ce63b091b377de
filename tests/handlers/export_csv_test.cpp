// The CSV export made in buffers: whatever the buffer sizes, the bytes are
// the RFC 4180 writer's and the common time formatter's, exactly, and as
// many as measured up front.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "csv/writer.h"
#include "handlers/export_formats.h"
#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "storage/customer_records.h"
#include "util/time.h"

namespace {

models::Customer record(std::string id, util::Time created, std::vector<std::string> texts) {
    models::Customer c;
    c.ID = std::move(id);
    c.CreatedAt = created;
    texts.resize(models::kTextFields.size());
    for (std::size_t i = 0; i < texts.size(); ++i) c.*models::kTextFields[i].member = texts[i];
    return c;
}

handlers::ExportRows rowsOf(const std::vector<models::Customer>& records) {
    std::vector<storage::StoredCustomerPtr> entries;
    for (const auto& c : records) entries.push_back(std::make_shared<const storage::StoredCustomer>(c));
    return handlers::ExportRows(std::make_shared<const storage::CustomerRecords>(std::move(entries)), std::nullopt);
}

// The file as the plain writer and formatter make it.
std::string expectedCsv(const std::vector<models::Customer>& records) {
    std::string out = "\xEF\xBB\xBF";
    csv::appendRecord(out, handlers::exportColumns());
    for (const auto& c : records) {
        std::string time;
        EXPECT_TRUE(util::appendRFC3339(time, c.CreatedAt));
        for (const auto& f : models::kTextFields) {
            csv::appendField(out, c.*f.member);
            out.push_back(',');
        }
        csv::appendField(out, c.ID);
        out.push_back(',');
        out.append(time).append("\r\n");
    }
    return out;
}

// Every byte of the body, asked for in buffers of the given size.
std::string drain(handlers::CsvExportBody& body, std::size_t room) {
    std::string out;
    std::vector<char> buffer(room);
    for (int calls = 0; calls < 1'000'000; ++calls) {
        auto n = body.produce(buffer.data(), buffer.size());
        EXPECT_TRUE(n);
        if (!n || *n == 0) break;
        EXPECT_LE(*n, room);
        out.append(buffer.data(), *n);
    }
    return out;
}

// Texts whose special bytes sit at every place a sixteen-byte block can
// put them: first, last, at the block's edges, past one block and two.
std::vector<std::string> edgeTexts() {
    std::vector<std::string> texts = {"", ",", "\"", "\r", "\n", "\"\"", "a\r\nb", "é,ü", "plain", "x\x01y\tz",
                                      // Escaped in the data file, none needing quotes here.
                                      "a&b", "<tag>", "x\\y", "\\", "/", "\xE2\x80\xA8", "\xFF", "&,"};
    for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 47u}) {
        texts.push_back(std::string(length, 'k'));
        for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
            for (char special : {',', '"', '\n', '&', '\\'}) {
                std::string t(length, 'k');
                t[at] = special;
                texts.push_back(t);
            }
        }
    }
    return texts;
}

std::vector<models::Customer> edgeRecords() {
    const auto texts = edgeTexts();
    const util::Time times[] = {
        {1700000000, 0, 0},           // whole seconds, UTC
        {1700000000, 0, 0},           // the same day again
        {1700086399, 0, 0},           // its last second
        {1700086400, 0, 0},           // the next day
        {1700000000, 120000000, 0},   // a fraction with trailing zeros
        {1700000000, 1, 0},           // one nanosecond
        {1700000000, 999999999, 19800},  // +05:30
        {1700000000, 0, -60},         // -00:01
        {1700000000, 0, -30},         // seconds of an offset are not written
        {1700000000, 0, 3661},        // +01:01
        {-1, 0, 0},                   // the second before 1970
        {-86400, 0, 0},
        {-62135596800, 0, 0},         // year 1, the zero time
        {-62167219200, 0, 0},         // year 0
        {253402300799, 0, 0},         // the last second of 9999
        {253402300799, 0, -3600},     // the same, shown an hour earlier
        {0, 0, 86399},                // the largest offset
    };
    std::vector<models::Customer> records;
    std::size_t t = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::vector<std::string> fields;
        for (std::size_t f = 0; f < models::kTextFields.size(); ++f) fields.push_back(texts[(i + f * 7) % texts.size()]);
        records.push_back(record(texts[(i + 3) % texts.size()], times[t++ % std::size(times)], fields));
    }
    return records;
}

TEST(CsvExportBody, BytesAreThePlainWritersInAnyBufferSize) {
    const auto records = edgeRecords();
    const std::string expected = expectedCsv(records);
    for (std::size_t room : {http::BodySource::kMinRoom, http::BodySource::kMinRoom + 13, std::size_t{256 * 1024}}) {
        auto body = handlers::CsvExportBody::make(rowsOf(records));
        ASSERT_TRUE(body);
        EXPECT_EQ((*body)->size(), expected.size());
        EXPECT_EQ(drain(**body, room), expected) << room;
    }
}

// Records no reader has decoded are written from their elements: in
// place, or decoded for their row alone where an element holds what only
// the decoder reads. The bytes are those of the records the elements read
// as, measured or not, and the export leaves none of them decoded.
TEST(CsvExportBody, UndecodedRecordsAreWrittenFromTheirElementsAndLeftSo) {
    std::vector<storage::StoredCustomerPtr> entries;
    std::vector<models::Customer> decoded;
    auto add = [&](std::string element) {
        auto c = models::decodeCustomerElement(element);
        ASSERT_TRUE(c) << element;
        decoded.push_back(*c);
        entries.push_back(std::make_shared<const storage::StoredCustomer>(nullptr, element));
    };
    for (const models::Customer& c : edgeRecords()) {
        std::string element;
        ASSERT_TRUE(models::appendCustomerIndented(element, c));
        add(element);
    }
    // Escaped texts long enough for many blocks and carried rows, in
    // elements up to 64 KiB, where the entry keeps where the values lie,
    // and past it, where it does not.
    for (std::string text : {std::string(30000, '"'), std::string(40000, '"'), std::string(70000, 'x') + "&"}) {
        std::string element;
        ASSERT_TRUE(models::appendCustomerIndented(element, record("long", {1700000000, 0, 0}, {"a", "b", text, "c"})));
        add(element);
    }
    std::string mixed;
    for (int i = 0; i < 3000; ++i) mixed += i % 2 ? "a&b,\"" : "\\é<>";
    {
        std::string element;
        ASSERT_TRUE(models::appendCustomerIndented(element, record("mixed", {1700000000, 0, 0}, {mixed, mixed.substr(1)})));
        add(element);
    }
    // Elements the decoder takes that the store would not have written so.
    std::string element;
    ASSERT_TRUE(models::appendCustomerIndented(element, record("odd", {1700000000, 0, 0}, {"NAME", "a,b"})));
    for (auto [from, to] : {std::pair{"Z\"", "+00:00\""}, std::pair{"NAME", "\\ud83d\\ude00, \\\"x\\\""}}) {
        std::string edited = element;
        edited.replace(edited.find(from), std::string_view(from).size(), to);
        add(edited);
    }
    handlers::ExportRows rows(std::make_shared<const storage::CustomerRecords>(entries), std::nullopt);
    const std::string expected = expectedCsv(decoded);
    for (bool measure : {true, false}) {
        for (std::size_t room : {http::BodySource::kMinRoom, http::BodySource::kMinRoom + 13, std::size_t{256 * 1024}}) {
            auto body = handlers::CsvExportBody::make(rows, measure);
            ASSERT_TRUE(body);
            if (measure) {
                EXPECT_EQ((*body)->size(), expected.size());
            }
            EXPECT_EQ(drain(**body, room), expected) << room;
        }
    }
    for (const auto& entry : entries) EXPECT_EQ(entry->held(), nullptr);
}

TEST(CsvExportBody, RowsLargerThanABufferAndManyBuffersOfRows) {
    struct Case {
        const char* name;
        std::vector<models::Customer> records;
    };
    std::vector<models::Customer> many;
    for (int i = 0; i < 5000; ++i) {
        many.push_back(record("id" + std::to_string(i), {1700000000 + i * 37, 0, 0},
                              {"name " + std::to_string(i), "a, \"b\"", std::string(i % 200, 'v')}));
    }
    const Case cases[] = {
        {"one huge plain field", {record("h", {0, 0, 0}, {std::string(300000, 'p')})}},
        {"one huge quoted field", {record("h", {0, 0, 0}, {"", std::string(200000, '"') + "x"})}},
        {"huge rows between small ones",
         {record("a", {0, 0, 0}, {"small"}), record("b", {1, 0, 0}, {std::string(70000, ','), std::string(70000, 'q')}),
          record("c", {2, 0, 0}, {"small"})}},
        {"many rows", many},
        {"no rows", {}},
    };
    for (const Case& c : cases) {
        const std::string expected = expectedCsv(c.records);
        auto body = handlers::CsvExportBody::make(rowsOf(c.records));
        ASSERT_TRUE(body) << c.name;
        EXPECT_EQ((*body)->size(), expected.size()) << c.name;
        const std::string got = drain(**body, http::BodySource::kMinRoom);
        EXPECT_TRUE(got == expected) << c.name << ": " << got.size() << " of " << expected.size() << " bytes";
    }
}

TEST(CsvExportBody, UnmeasuredBytesAreTheSame) {
    // Short texts kept outside the string (a longer one's room reused), and
    // quotes in every block of a long text, besides the edge cases.
    auto records = edgeRecords();
    std::vector<storage::StoredCustomerPtr> entries;
    for (const auto& c : records) entries.push_back(std::make_shared<const storage::StoredCustomer>(c));
    std::vector<std::string> texts = {"", "a", "a,b", "\"", "fifteen bytes!!", "q\"", std::string(40, '"'),
                                      "\"x\"y\"z\"" + std::string(20, 'w') + "\"\"" + std::string(17, ',')};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto entry = std::make_shared<storage::StoredCustomer>();
        models::Customer& c = entry->customer();
        c.ID = "heap" + std::to_string(i);
        c.CreatedAt = {1700000000, 0, 0};
        std::size_t k = i;
        for (const models::TextField& f : models::kTextFields) {
            std::string& text = c.*f.member;
            text.reserve(64);
            text = texts[k++ % texts.size()];
        }
        records.push_back(c);
        entries.push_back(std::move(entry));
    }
    handlers::ExportRows rows(std::make_shared<const storage::CustomerRecords>(std::move(entries)), std::nullopt);
    const std::string expected = expectedCsv(records);
    for (std::size_t room : {http::BodySource::kMinRoom, std::size_t{256 * 1024}}) {
        auto body = handlers::CsvExportBody::make(rows, false);
        ASSERT_TRUE(body);
        EXPECT_EQ((*body)->size(), std::nullopt);
        EXPECT_EQ(drain(**body, room), expected) << room;
        auto measured = handlers::CsvExportBody::make(rows, true);
        ASSERT_TRUE(measured);
        EXPECT_EQ((*measured)->size(), expected.size());
    }
}

TEST(CsvExportBody, ATimeWithoutTextFailsBeforeAnyByte) {
    const util::Time noText[] = {
        {253402300800, 0, 0},   // year 10000
        {-62167219201, 0, 0},   // before year 0
        {0, 0, 86400},          // an offset of a whole day
        {0, 0, -86400},
    };
    for (const util::Time& t : noText) {
        auto body = handlers::CsvExportBody::make(rowsOf({record("ok", {0, 0, 0}, {}), record("bad", t, {})}));
        EXPECT_FALSE(body) << t.unixSeconds << " " << t.offsetSeconds;
        // Unmeasured, the call that reaches it fails.
        auto unmeasured = handlers::CsvExportBody::make(rowsOf({record("ok", {0, 0, 0}, {}), record("bad", t, {})}), false);
        ASSERT_TRUE(unmeasured);
        std::vector<char> buffer(http::BodySource::kMinRoom);
        EXPECT_FALSE((*unmeasured)->produce(buffer.data(), buffer.size())) << t.unixSeconds << " " << t.offsetSeconds;
    }
}

}  // namespace
