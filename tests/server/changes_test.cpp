// Creating, changing and deleting records through the API.
#include <gtest/gtest.h>

#include <regex>

#include "service_fixture.h"

namespace servicetest {
namespace {

// Takes the first match and stops at the next quote, so it suits values without escaped quotes. A
// key that is absent, or whose value is not a string, gives "<missing>", which differs from a
// field that is present but empty.
std::string field(const std::string& json, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\":\"([^\"]*)\"");
    return std::regex_search(json, m, re) ? m[1].str() : "<missing>";
}

// Success without content still states a length of 0, and has no Content-Type because there is no
// body to describe.
void expectEmptySuccess(const testsupport::Response& r) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_FALSE(r.header("Content-Type").has_value()) << r.raw;
    EXPECT_TRUE(r.header("Date").has_value());
    expectCors(r);
}

TEST_F(ServiceTest, CreateAnswersTheStoredRecordWithItsIdentifier) {
    auto created = send("POST", "/api/customers", R"({"customerName":"Acme","intendedProduct":"Rockets"})");
    ASSERT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(created.header("Content-Type"), "application/json");
    expectCors(created);
    std::string id = field(created.body, "id");
    // The pattern is 12+1+3+1+15 = 32 lowercase hex digits without hyphens, with the version 4
    // UUID markers: "4" in position 13 and one of 8, 9, a or b in position 17.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;

    auto lookup = send("GET", "/api/customers/" + id);
    EXPECT_EQ(lookup.body, created.body);
    EXPECT_NE(created.body.find("\"customerName\":\"Acme\",\"intendedProduct\":\"Rockets\",\"version\":\"\""),
              std::string::npos);

    std::string file = dataFile();
    // Together the two checks pin the file layout: a two-space indent, id and createdAt first,
    // reporter last, and no line break after the closing bracket.
    EXPECT_TRUE(file.starts_with("[\n  {\n    \"id\": \"" + id + "\",\n    \"createdAt\": \"")) << file;
    EXPECT_TRUE(file.ends_with("    \"reporter\": \"\"\n  }\n]")) << file;
}

struct BodyCase {
    std::string body;
    int status;
    std::string name;  // expected customerName when created
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BodyCase. A failing case is then named by its body.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << "body " << c.body; }

// ServiceTest is already a fixture, so just the parameter interface is added; TestWithParam would
// bring in a second Test base.
class CreateBodies : public ServiceTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(CreateBodies, DecodeOrAnswer400) {
    const BodyCase& c = GetParam();
    auto r = send("POST", "/api/customers", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 201) {
        EXPECT_EQ(field(r.body, "customerName"), c.name);
        EXPECT_EQ(field(r.body, "version"), "");
        // An id or createdAt sent by the client must give way to the values the server makes.
        EXPECT_NE(field(r.body, "id"), "given");
        EXPECT_NE(field(r.body, "createdAt"), "2001-01-01T00:00:00Z");
    } else {
        expectPlainError(r, 400, "Invalid request body");
        // A refused body must be caught before the store writes, or a data file would appear here.
        EXPECT_FALSE(dataFileExists());
    }
}

// Accepted: null counts as an empty object, key case is ignored, the last of two equal keys wins,
// and text after the first complete value is not looked at. Refused: an empty or blank body, a
// number where text belongs, an unclosed object, and a top-level value that is neither an object
// nor null.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CreateBodies,
    ::testing::Values(BodyCase{"{}", 201, ""}, BodyCase{"null", 201, ""}, BodyCase{" \n{\"customerName\":\"a\"}", 201, "a"},
                      BodyCase{R"({"CUSTOMERNAME":"caps"})", 201, "caps"},
                      BodyCase{R"({"customerName":"a","customerName":"b"})", 201, "b"},
                      BodyCase{R"({"id":"given","createdAt":"2001-01-01T00:00:00Z","version":"9","customerName":"x"})", 201,
                               "x"},
                      BodyCase{R"({"customerName":"t"} trailing {garbage)", 201, "t"},
                      BodyCase{R"({"customerName":null})", 201, ""}, BodyCase{"", 400, ""}, BodyCase{"   \n", 400, ""},
                      BodyCase{R"({"customerName":1})", 400, ""}, BodyCase{R"({"customerName":"a")", 400, ""},
                      BodyCase{"[{}]", 400, ""}, BodyCase{"\"text\"", 400, ""}, BodyCase{"{'a':1}", 400, ""}));

TEST_F(ServiceTest, UpdateChangesOnlyTheGivenFields) {
    seed(3);
    // null leaves customerName as it was, just as leaving the key out does for intendedProduct;
    // the next update shows that an empty string does overwrite.
    expectEmptySuccess(send("PUT", "/api/customers/id02", R"({"version":"2.0","customerName":null,"reporter":""})"));
    auto r = send("GET", "/api/customers/id02");
    EXPECT_EQ(field(r.body, "customerName"), "c02");
    EXPECT_EQ(field(r.body, "version"), "2.0");
    EXPECT_EQ(field(r.body, "intendedProduct"), "p");

    expectEmptySuccess(send("PUT", "/api/customers/id02", R"({"intendedProduct":""})"));
    EXPECT_EQ(field(send("GET", "/api/customers/id02").body, "intendedProduct"), "");

    // "id" and "createdAt" in an update body change nothing.
    std::string before = send("GET", "/api/customers/id02").body;
    expectEmptySuccess(send("PUT", "/api/customers/id02", R"({"id":"other","createdAt":"2000-01-01T00:00:00Z"})"));
    EXPECT_EQ(send("GET", "/api/customers/id02").body, before);
}

TEST_F(ServiceTest, UpdateOrDeleteOfAnUnknownIdentifierWritesNothing) {
    expectEmptySuccess(send("PUT", "/api/customers/nobody", "{\"version\":\"1\"}"));
    expectEmptySuccess(send("DELETE", "/api/customers/nobody"));
    EXPECT_FALSE(dataFileExists());
    // Not even the directory may be created when there is nothing to change.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));

    // The spacing differs from what the store writes, so a rewrite with the same records would
    // still show in the byte comparison below.
    const std::string handEdited = "[ {\"id\":\"x\",\"customerName\":\"n\"} ]";
    writeDataFile(handEdited);
    expectEmptySuccess(send("PUT", "/api/customers/nobody", "{\"version\":\"1\"}"));
    expectEmptySuccess(send("DELETE", "/api/customers/nobody"));
    EXPECT_EQ(dataFile(), handEdited);

    // A match with no fields rewrites the file in the store's own layout.
    expectEmptySuccess(send("PUT", "/api/customers/x", "{}"));
    // The hand-written record has no createdAt, which comes out as the year 1 zero time once the
    // file is rewritten.
    EXPECT_TRUE(dataFile().starts_with("[\n  {\n    \"id\": \"x\",\n    \"createdAt\": \"0001-01-01T00:00:00Z\",\n"));
}

TEST_F(ServiceTest, BadUpdateBodyAnswers400AndChangesNothing) {
    seed(1);
    std::string before = dataFile();
    // In order: no body, a number for a text field, an object left open, and an array instead of
    // an object.
    for (std::string body : {"", "{\"version\":2}", "{\"version\":\"2\"", "[]"}) {
        expectPlainError(send("PUT", "/api/customers/id01", body), 400, "Invalid request body");
    }
    EXPECT_EQ(dataFile(), before);
}

TEST_F(ServiceTest, DeleteRemovesTheRecordAndIgnoresTheBody) {
    seed(2);
    expectEmptySuccess(send("DELETE", "/api/customers/id01", "this body is not read"));
    expectPlainError(send("GET", "/api/customers/id01"), 404, "Customer not found");
    EXPECT_NE(send("GET", "/api/customers").body.find("\"total\":1,"), std::string::npos);
    expectEmptySuccess(send("DELETE", "/api/customers/id02"));
    // Removing the last record leaves an empty array in the file; the file itself stays.
    EXPECT_EQ(dataFile(), "[]");
}

TEST_F(ServiceTest, InvalidDataFileAnswers500ForChangesAfterTheBodyIsChecked) {
    writeDataFile("[{]");
    auto create = send("POST", "/api/customers", "{}");
    EXPECT_EQ(create.status, 500);
    EXPECT_EQ(create.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(send("PUT", "/api/customers/a", "{}").status, 500);
    EXPECT_EQ(send("DELETE", "/api/customers/a").status, 500);
    // The same broken file is in place, yet an empty body gives 400 and not 500: the body is
    // decoded before the store is read. The file must also survive every attempt unchanged, so
    // that it can still be repaired by hand.
    EXPECT_EQ(send("POST", "/api/customers", "").status, 400);
    EXPECT_EQ(dataFile(), "[{]");
}

TEST_F(ServiceTest, StoreFailureMessagesNameTheOperationAndPath) {
    // A regular file where the data directory should be.
    testsupport::writeFile(dir / "data", "");
    auto r = send("POST", "/api/customers", "{}");
    // The path runs through a regular file, so opening it fails with "not a directory"; the reply
    // carries the operation, the configured path and that reason.
    expectPlainError(r, 500, "open " + config.dataFile + ": not a directory");
}

}  // namespace
}  // namespace servicetest
