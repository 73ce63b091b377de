// Listing with paging, and the reply forms of list and lookup.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace servicetest {
namespace {

// One query against 25 seeded records, with the page it should give. The query has no leading
// question mark, and an empty one stands for a request without a query.
struct PageCase {
    std::string query;
    std::string firstName;  // "" for an empty page
    int count;
    std::string tail;  // the reply after the customers array
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << "?" << c.query; }

class Paging : public ServiceTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(Paging, ComputesThePageFrom25Records) {
    seed(25);
    const PageCase& c = GetParam();
    auto r = send("GET", "/api/customers" + (c.query.empty() ? "" : "?" + c.query));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    std::string names = namesOf(r.body);
    // The names are joined by commas, so n names have n - 1 commas; an empty string needs its own
    // case because the formula would give one. This relies on names without commas.
    int count = names.empty() ? 0 : static_cast<int>(std::count(names.begin(), names.end(), ',')) + 1;
    EXPECT_EQ(count, c.count) << names;
    if (c.count > 0) {
        EXPECT_TRUE(names.starts_with(c.firstName)) << names;
    }
    EXPECT_EQ(listTail(r.body), c.tail);
}

// The reply numbers for ten per page: 25 records make three pages. Every query whose paging values
// are refused ends with these.
const std::string kDefault = ",\"page\":1,\"pageSize\":10,\"total\":25,\"totalPages\":3}\n";

// A value that is not a positive whole number falls back to its default, and so does
// 9223372036854775808, one above the largest signed 64-bit value. The largest value itself is
// accepted and echoed, so the page count and the start offset must be computed without overflow:
// 25 records still make one page, or 13 at two per page. Seven per page makes four pages, the last
// starting at record 22 with four left. Of repeated parameters the first well-formed one counts,
// so "page=%zz&page=2" gives page 2.
INSTANTIATE_TEST_SUITE_P(
    Queries, Paging,
    ::testing::Values(
        PageCase{"", "c01", 10, kDefault},
        PageCase{"page=3", "c21", 5, ",\"page\":3,\"pageSize\":10,\"total\":25,\"totalPages\":3}\n"},
        PageCase{"page=4", "", 0, ",\"page\":4,\"pageSize\":10,\"total\":25,\"totalPages\":3}\n"},
        PageCase{"page=0", "c01", 10, kDefault}, PageCase{"page=-2", "c01", 10, kDefault},
        PageCase{"page=abc", "c01", 10, kDefault}, PageCase{"page=", "c01", 10, kDefault},
        PageCase{"page=1.5", "c01", 10, kDefault}, PageCase{"page=%201", "c01", 10, kDefault},
        PageCase{"page=2e0", "c01", 10, kDefault}, PageCase{"page=0x2", "c01", 10, kDefault},
        // A bare "+" decodes to a blank; an escaped one is a sign.
        PageCase{"page=+2", "c01", 10, kDefault},
        PageCase{"page=%2B2", "c11", 10, ",\"page\":2,\"pageSize\":10,\"total\":25,\"totalPages\":3}\n"},
        PageCase{"page=002", "c11", 10, ",\"page\":2,\"pageSize\":10,\"total\":25,\"totalPages\":3}\n"},
        PageCase{"page=2&page=3", "c11", 10, ",\"page\":2,\"pageSize\":10,\"total\":25,\"totalPages\":3}\n"},
        PageCase{"Page=2", "c01", 10, kDefault},
        PageCase{"page=%zz&page=2", "c11", 10, ",\"page\":2,\"pageSize\":10,\"total\":25,\"totalPages\":3}\n"},
        PageCase{"page=2;x&pageSize=5", "c01", 5, ",\"page\":1,\"pageSize\":5,\"total\":25,\"totalPages\":5}\n"},
        PageCase{"pageSize=0", "c01", 10, kDefault}, PageCase{"pageSize=-1", "c01", 10, kDefault},
        PageCase{"pageSize=7&page=4", "c22", 4, ",\"page\":4,\"pageSize\":7,\"total\":25,\"totalPages\":4}\n"},
        PageCase{"pageSize=100", "c01", 25, ",\"page\":1,\"pageSize\":100,\"total\":25,\"totalPages\":1}\n"},
        PageCase{"page=9223372036854775808", "c01", 10, kDefault},
        PageCase{"pageSize=99999999999999999999", "c01", 10, kDefault},
        PageCase{"pageSize=9223372036854775807", "c01", 25,
                 ",\"page\":1,\"pageSize\":9223372036854775807,\"total\":25,\"totalPages\":1}\n"},
        PageCase{"page=9223372036854775807&pageSize=9223372036854775807", "", 0,
                 ",\"page\":9223372036854775807,\"pageSize\":9223372036854775807,\"total\":25,\"totalPages\":1}\n"},
        PageCase{"page=9223372036854775807&pageSize=2", "", 0,
                 ",\"page\":9223372036854775807,\"pageSize\":2,\"total\":25,\"totalPages\":13}\n"}));

// No data file, an empty array and null must all read as no customers. The reply then has an empty
// array, not null, and zero pages although the page number stays 1.
TEST_F(ServiceTest, EmptyStoreListsNothing) {
    const std::string expected = "{\"customers\":[],\"page\":1,\"pageSize\":10,\"total\":0,\"totalPages\":0}\n";
    EXPECT_EQ(send("GET", "/api/customers").body, expected);
    writeDataFile("[]");
    EXPECT_EQ(send("GET", "/api/customers").body, expected);
    writeDataFile("null");
    EXPECT_EQ(send("GET", "/api/customers").body, expected);
}

TEST_F(ServiceTest, ListAndLookupRepliesAreExact) {
    writeDataFile(R"([{"id":"a1","createdAt":"2024-02-29T23:59:58.120+02:00","customerName":"R&D <Lab>",
                      "intendedProduct":"x","reporter":"\u2028"}])");
    const std::string record =
        "{\"id\":\"a1\",\"createdAt\":\"2024-02-29T23:59:58.12+02:00\",\"customerName\":\"R\\u0026D \\u003cLab\\u003e\","
        "\"intendedProduct\":\"x\",\"version\":\"\",\"description\":\"\",\"solution\":\"\",\"type\":\"\",\"module\":\"\","
        "\"statusProgress\":\"\",\"reporter\":\"\\u2028\"}";
    auto list = send("GET", "/api/customers");
    // The status line with its line break is 17 bytes long.
    EXPECT_EQ(list.raw.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(list.body, "{\"customers\":[" + record + "],\"page\":1,\"pageSize\":10,\"total\":1,\"totalPages\":1}\n");
    auto one = send("GET", "/api/customers/a1");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.header("Content-Type"), "application/json");
    EXPECT_EQ(one.body, record + "\n");
    expectCors(one);
}

// Pages far larger than a socket takes at once, from the first record or
// from the middle, arrive byte for byte as the records' own reply texts.
TEST_F(ServiceTest, LargePageRepliesAreExact) {
    // Numbers, times and description lengths (200 to 249) vary from record to record, so a record
    // that is skipped, repeated or cut short changes the body.
    std::vector<models::Customer> list;
    for (int i = 0; i < 3000; ++i) {
        models::Customer c;
        c.ID = "id" + std::to_string(i);
        c.CreatedAt = util::Time{1700000000 + i, i * 1000, 3600};
        c.CustomerName = "name <" + std::to_string(i) + "> & \"co\"";
        c.Description = std::string(200 + i % 50, 'd');
        list.push_back(c);
    }
    writeDataFile(models::encodeCustomerFile(list).value());
    struct Case {
        std::string query;
        std::size_t first, count;
        std::string numbers;
    };
    // Page 2 at 1200 per page starts at index 1200 and ends before 2400, so it neither begins nor
    // ends with the list; 3000 records make three such pages.
    for (const Case& c : {Case{"pageSize=100000", 0, 3000, "\"page\":1,\"pageSize\":100000,\"total\":3000,\"totalPages\":1"},
                          Case{"page=2&pageSize=1200", 1200, 1200, "\"page\":2,\"pageSize\":1200,\"total\":3000,\"totalPages\":3"}}) {
        std::string expected = "{\"customers\":[";
        for (std::size_t i = c.first; i < c.first + c.count; ++i) {
            if (i > c.first) expected += ",";
            // The expected text comes from the program's own record encoder, so this test checks
            // how records are chosen, joined and sent; the exact form of a record is checked
            // above.
            ASSERT_TRUE(models::appendCustomerCompact(expected, list[i]));
        }
        expected.append("],").append(c.numbers).append("}\n");
        auto r = send("GET", "/api/customers?" + c.query);
        EXPECT_EQ(r.header("Content-Type"), "application/json") << c.query;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size())) << c.query;
        // Compares inside EXPECT_TRUE so that a failure prints the two sizes and not both very
        // long bodies.
        EXPECT_TRUE(r.body == expected) << c.query << ": " << r.body.size() << " bytes, expected " << expected.size();
    }
}

// An empty data file is an error, unlike a missing one, and the lookup fails with it in the same
// way as the list instead of answering that the id is unknown.
TEST_F(ServiceTest, InvalidDataFileAnswers500WithTheDecoderMessage) {
    writeDataFile("");
    expectPlainError(send("GET", "/api/customers"), 500, "unexpected end of JSON input");
    expectPlainError(send("GET", "/api/customers/x"), 500, "unexpected end of JSON input");
    // Valid JSON with a wrong type is refused too: the id is a number here. Only the word "number"
    // is looked for, not the full message.
    writeDataFile("[{\"id\": 5}]");
    auto r = send("GET", "/api/customers");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("number"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace servicetest
