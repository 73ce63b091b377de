// Bulk import of CSV uploads through the API.
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/name_watch.h"

namespace servicetest {
namespace {

// The same text goes into the Content-Type header and between the parts; if the two differed, the
// parts could not be found.
const std::string kBoundary = "xYzBoundary42";

// A part without a filename is sent as an ordinary form field, not as a file.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
};

// Each delimiter is the boundary after two dashes, and the last one has two more dashes behind it.
// Names are inserted without escaping, so they must not contain quotes or line breaks.
std::string multipartBody(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

class ImportTest : public ServiceTest {
protected:
    testsupport::Response upload(const std::string& content, const std::string& filename = "customers.csv",
                                 const std::string& target = "/api/customers/import") {
        return send("POST", target, multipartBody({{"file", filename, content}}),
                    {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
    }
    // The exact success reply. Duplicates come first, so counts(1, 2) means one duplicate and two
    // imported rows.
    static std::string counts(int duplicates, int imported) {
        return "{\"duplicateCount\":" + std::to_string(duplicates) + ",\"importedCount\":" + std::to_string(imported) +
               ",\"message\":\"Customers imported successfully\"}\n";
    }
    // Asks for 100 records because the default page holds ten.
    std::string list() { return send("GET", "/api/customers?pageSize=100").body; }
};

// A row can duplicate an earlier row of the same upload, not just a stored record: the second Acme
// row already counts in the first import. The final comparison of positions shows that the
// imported rows keep their file order.
TEST_F(ImportTest, ImportsDataRowsAndCountsDuplicates) {
    auto r = upload("name,product,version\nAcme,Rockets,1\nAcme,Rockets,1\nBeta,Boats,2\n");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    expectCors(r);
    EXPECT_EQ(r.body, counts(1, 2));
    // The same file again: every qualifying row is now a duplicate.
    EXPECT_EQ(upload("name,product,version\nAcme,Rockets,1\nAcme,Rockets,1\nBeta,Boats,2\n").body, counts(3, 0));
    std::string all = list();
    EXPECT_NE(all.find("\"total\":2,"), std::string::npos) << all;
    EXPECT_LT(all.find("\"customerName\":\"Acme\""), all.find("\"customerName\":\"Beta\""));
}

// What counts is the number of fields, not their content: the row starting with "only" has twelve
// fields, eleven of them empty, and is imported.
TEST_F(ImportTest, MapsColumnsAndSkipsShortRows) {
    auto r = upload(
        "h1,h2,h3,h4,h5,h6,h7,h8,h9,h10,h11,h12\n"
        "a,b,c,d,e,f,g,h,i,j,k,l\n"
        "only,,,,,,,,,,,\n");
    EXPECT_EQ(r.body, counts(0, 2));
    std::string all = list();
    // The closing brace right after the ninth field shows that columns ten to twelve are dropped.
    EXPECT_NE(all.find("\"customerName\":\"a\",\"intendedProduct\":\"b\",\"version\":\"c\",\"description\":\"d\","
                       "\"solution\":\"e\",\"type\":\"f\",\"module\":\"g\",\"statusProgress\":\"h\",\"reporter\":\"i\"}"),
              std::string::npos)
        << all;

    // Five fields per record: the last four fields stay empty. One-field rows count nowhere.
    EXPECT_EQ(upload("a,b,c,d,e\nv,w,x,y,z\n").body, counts(0, 1));
    EXPECT_NE(list().find("\"customerName\":\"v\",\"intendedProduct\":\"w\",\"version\":\"x\",\"description\":\"y\","
                          "\"solution\":\"z\",\"type\":\"\",\"module\":\"\",\"statusProgress\":\"\",\"reporter\":\"\"}"),
              std::string::npos);
    EXPECT_EQ(upload("header\nalone\nagain\n").body, counts(0, 0));
}

// The first row goes even when it looks like data, so "Real" is never stored. An empty upload or a
// lone header is still a success with both counts at zero.
TEST_F(ImportTest, FirstRowIsAlwaysDropped) {
    EXPECT_EQ(upload("Real,Data\nMore,Data\n").body, counts(0, 1));
    EXPECT_EQ(list().find("Real"), std::string::npos);
    EXPECT_EQ(upload("").body, counts(0, 0));
    EXPECT_EQ(upload("only,a header\n").body, counts(0, 0));
}

// Rows are compared exactly, so a changed capital and a blank before or after the name each make a
// new customer, four in all.
TEST_F(ImportTest, RowsDifferingInCaseOrBlanksAreNotDuplicates) {
    EXPECT_EQ(upload("h,h\nAcme,Rockets\nacme,Rockets\nAcme ,Rockets\n Acme,Rockets\n").body, counts(0, 4));
}

TEST_F(ImportTest, InvalidUtf8IsStoredRepairedAndRecognisedOnReimport) {
    // The literal is split because a \x escape takes in all hexadecimal digits that follow, and
    // the "b" of "byte" is one.
    std::string csv = "h,h\nbad\xff" "byte,x\n";
    EXPECT_EQ(upload(csv).body, counts(0, 1));
    // Each bad byte is written to the file as \ufffd and reads back as U+FFFD.
    EXPECT_NE(dataFile().find("\"customerName\": \"bad\\ufffdbyte\""), std::string::npos) << dataFile();
    EXPECT_NE(list().find("\"customerName\":\"bad\xEF\xBF\xBD" "byte\""), std::string::npos);
    // The upload still holds the raw byte while the store holds U+FFFD, so the duplicate check
    // only succeeds if it compares repaired text.
    EXPECT_EQ(upload(csv).body, counts(1, 0));
}

// A line break inside quotes belongs to the field. Its carriage return is dropped, and JSON shows
// the remaining line feed as \n.
TEST_F(ImportTest, QuotedLineBreaksAreStoredAsLineFeeds) {
    EXPECT_EQ(upload("h,h\r\n\"two\r\nlines\",x\r\n").body, counts(0, 1));
    EXPECT_NE(list().find("\"customerName\":\"two\\nlines\""), std::string::npos);
}

// The four inputs have a row of the wrong length, a quote that never closes, a quote inside an
// unquoted field, and a quote that no longer starts its field because of the byte-order mark. The
// first has a good row before the bad one, so storing anything must wait until the whole file has
// parsed.
TEST_F(ImportTest, MalformedCsvStoresNothing) {
    for (std::string csv : {"a,b,c\n1,2,3\n4,5\n", "a,b\n\"open,x\n", "a,b\nx\"y,z\n", "\xEF\xBB\xBF\"h\",b\n1,2\n"}) {
        expectPlainError(upload(csv), 400, "Unable to parse CSV file");
    }
    EXPECT_FALSE(dataFileExists());
    // A byte-order mark before an unquoted header field stays in the dropped header.
    EXPECT_EQ(upload("\xEF\xBB\xBFh,b\n1,2\n").body, counts(0, 1));
}

// Every request breaks one thing: the part's name, its filename, the content type, the query or
// the end of the body.
TEST_F(ImportTest, UploadProblemsAnswerTheirMessages) {
    const std::string csv = "h,h\na,b\n";
    expectPlainError(send("POST", "/api/customers/import", multipartBody({{"other", "a.csv", csv}}),
                          {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}),
                     400, "Unable to get file");
    expectPlainError(send("POST", "/api/customers/import", multipartBody({{"file", std::nullopt, csv}}),
                          {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}),
                     400, "Unable to get file");
    expectPlainError(send("POST", "/api/customers/import", "file=x",
                          {{"Content-Type", "application/x-www-form-urlencoded"}}),
                     400, "Unable to parse form");
    expectPlainError(send("POST", "/api/customers/import", csv), 400, "Unable to parse form");
    // A malformed query fails the whole form here although the body is sound, whereas the list
    // route just ignores such pairs.
    expectPlainError(upload(csv, "a.csv", "/api/customers/import?a=1;b=2"), 400, "Unable to parse form");
    expectPlainError(upload(csv, "a.csv", "/api/customers/import?a=%zz"), 400, "Unable to parse form");
    // Cut off before the closing boundary.
    std::string body = multipartBody({{"file", "a.csv", csv}});
    // The closing line has 19 bytes, so removing ten leaves "--xYzBoun", which is not a delimiter.
    expectPlainError(send("POST", "/api/customers/import", body.substr(0, body.size() - 10),
                          {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}),
                     400, "Unable to parse form");
    EXPECT_FALSE(dataFileExists());
    // A harmless query is fine.
    EXPECT_EQ(upload(csv, "a.csv", "/api/customers/import?source=ui").body, counts(0, 1));
}

// The ending is matched without regard to case, so CSV text named ".XLSX" goes to the workbook
// reader and fails there, while ".xls" is not a workbook name.
TEST_F(ImportTest, WorkbookNamesSelectTheWorkbookReader) {
    expectPlainError(upload("h,h\na,b\n", "Customers.XLSX"), 400, "Unable to open Excel file");
    // Other names are read as CSV, whatever the content.
    EXPECT_EQ(upload("h,h\na,b\n", "book.xls").body, counts(0, 1));
    EXPECT_EQ(upload("h,h\nc,d\n", "dir/sub/noextension").body, counts(0, 1));
}

// The data file is first read for a row that qualifies. The one-field row never gets that far, so
// its upload succeeds, and the broken file stays as it was in both cases.
TEST_F(ImportTest, InvalidDataFileFailsOnlyWhenARowWouldBeStored) {
    writeDataFile("not json");
    expectPlainError(upload("h,h\na,b\n"), 500, "Error checking for duplicate customer");
    EXPECT_EQ(upload("h\nsingle\n").body, counts(0, 0));
    EXPECT_EQ(dataFile(), "not json");
}

// Uses its own server because the data path must be set before the service is built. The duplicate
// check passes on the empty list, so the error comes from saving and has a different message from
// an unreadable data file.
TEST(ImportSaveFailure, StoresNothingAndAnswers500) {
    testsupport::TempDir dir;
    server::AppConfig config;
    // The store can read (a missing file is an empty list) but cannot create the directory.
    config.dataFile = "/proc/self/no-such-dir/customers.json";
    config.staticDir = dir / "frontend";
    testsupport::TestServer server{server::buildService(config)};
    std::string body = multipartBody({{"file", "a.csv", "h,h\na,b\nc,d\n"}});
    auto r = testsupport::roundTrip(
        server.port(), testsupport::buildRequest("POST", "/api/customers/import",
                                                 {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}, body));
    ASSERT_TRUE(r.has_value());
    expectPlainError(*r, 500, "Error saving customer");
}

TEST_F(ImportTest, LargeUploadSpooledToDiskImportsAndLeavesNoTemporaryFile) {
    // Bodies past 64 KiB are received into a file; the upload is read from
    // there in place, under 10 MiB and over it alike, and no file with a name
    // is made at any moment.
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{11} << 20}) {
        SCOPED_TRACE(size);
        std::string csv = "name,product,description\n";
        std::string filler(400, 'x');
        for (int i = 0; csv.size() < size; ++i) {
            // The size and the counter make each name unique across both rounds, which share one
            // store, so no row counts as a duplicate.
            csv += "n" + std::to_string(size) + "-" + std::to_string(i) + ",p," + filler + "\n";
        }
        // No field contains a line break, so line feeds equal lines, and one of those is the
        // header.
        std::size_t rows = static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')) - 1;
        std::string spool = dir / "spool";
        // In the second round the directory already exists, which this call reports by returning
        // false, not as an error.
        std::filesystem::create_directory(spool);
        // The watch has to start before the upload to notice a name that exists only briefly; the
        // check for an empty directory afterwards would see only files left behind.
        testsupport::NameWatch names(spool);
        ASSERT_TRUE(names.ok());
        ::setenv("TMPDIR", spool.c_str(), 1);
        auto r = upload(csv);
        ::unsetenv("TMPDIR");
        EXPECT_EQ(r.body, counts(0, static_cast<int>(rows)));
        EXPECT_FALSE(names.sawName());
        EXPECT_TRUE(std::filesystem::is_empty(spool));
    }
}

}  // namespace
}  // namespace servicetest
