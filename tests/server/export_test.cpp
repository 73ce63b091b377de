// Records out as CSV and workbook downloads, and the import's preview.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <unistd.h>

#include "csv/writer.h"
#include "service_fixture.h"
#include "util/time.h"
#include "xlsx/archive.h"
#include "xlsx/workbook.h"

namespace servicetest {
namespace {

// The request header and the delimiters in the body must carry this same text, and it must not
// occur in the uploaded content.
const std::string kBoundary = "exBoundary3";
// The order of the columns is relied on below: the nine text fields first, then id as the tenth
// and createdAt as the eleventh.
const std::string kCsvHeader =
    "customerName,intendedProduct,version,description,solution,type,module,statusProgress,reporter,id,createdAt\r\n";

// The line break before the closing delimiter belongs to the delimiter, not to the file, so the
// content arrives byte for byte without an added line end.
std::string multipartFile(const std::string& filename, const std::string& content) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

// Download names carry the UTC date, so local time would give another name for part of the day in
// most zones. The text takes 10 characters and a terminator, which fits the 16-byte buffer.
std::string todayUtc() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    return date;
}

// Builds a record with a fixed id and time, which creating it through the API would not allow. The
// texts follow the column order of kCsvHeader.
models::Customer record(std::string id, std::int64_t seconds, std::vector<std::string> texts) {
    models::Customer c;
    c.ID = std::move(id);
    c.CreatedAt = util::Time{seconds, 0, 0};
    // Pads a short list with empty strings, so that callers can name just the leading fields and
    // the loop below can read nine entries.
    texts.resize(9);
    std::string* fields[] = {&c.CustomerName, &c.IntendedProduct, &c.Version, &c.Description, &c.Solution,
                             &c.Type,         &c.Module,          &c.StatusProgress, &c.Reporter};
    for (std::size_t i = 0; i < 9; ++i) *fields[i] = texts[i];
    return c;
}

// Values a spreadsheet or a CSV reader might take for something else.
std::vector<models::Customer> trickyRecords() {
    // The times are one minute apart: 1700000000 is 2023-11-14T22:13:20Z. The first record needs
    // quoting and has a leading zero and outer spaces to lose; the second has texts that look like
    // numbers, a boolean and formulas.
    return {
        record("a1", 1700000000, {"Acme, Inc.", "=1+2", "0123", "say \"hi\"", "two\nlines", "", "  padded  ",
                                  "Ünïcödé ✓", "r"}),
        record("a2", 1700000060, {"Beta", "-5", "1e3", "TRUE", "@sum", "+x", "", "", ""}),
    };
}

class ExportTest : public ServiceTest {
protected:
    // The query is added to the path as it is, so it has to bring its own "?".
    testsupport::Response upload(const std::string& content, const std::string& filename,
                                 const std::string& query = "") {
        return send("POST", "/api/customers/import" + query, multipartFile(filename, content),
                    {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
    }
    // A store that has not written yet has no file, which counts as an empty list.
    std::vector<models::Customer> stored() {
        if (!dataFileExists()) return {};
        return models::decodeCustomerFile(dataFile()).value();
    }
    // Writes the file directly instead of going through the API, so ids and times stay as the test
    // chose them.
    void store(const std::vector<models::Customer>& list) {
        writeDataFile(models::encodeCustomerFile(list).value());
    }
};

// The whole reply of a successful import, including the final line break, so that tests can
// compare bodies exactly.
std::string counts(int duplicates, int imported) {
    return "{\"duplicateCount\":" + std::to_string(duplicates) + ",\"importedCount\":" + std::to_string(imported) +
           ",\"message\":\"Customers imported successfully\"}\n";
}

TEST_F(ExportTest, CsvHoldsEveryRecordExactlyAsStored) {
    store(trickyRecords());
    auto r = send("GET", "/api/customers.csv");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"customers-" + todayUtc() + ".csv\"");
    expectCors(r);
    // The file opens with the UTF-8 byte order mark. Quotes appear around a field with a comma,
    // quote or line break, and inner quotes are doubled; "=1+2" and "  padded  " go out bare,
    // since neither formulas nor spaces are altered.
    EXPECT_EQ(r.body, "\xEF\xBB\xBF" + kCsvHeader +
                          "\"Acme, Inc.\",=1+2,0123,\"say \"\"hi\"\"\",\"two\nlines\",,  padded  ,Ünïcödé ✓,r,a1,"
                          "2023-11-14T22:13:20Z\r\n"
                          "Beta,-5,1e3,TRUE,@sum,+x,,,,a2,2023-11-14T22:14:20Z\r\n");
    // Sent as it is made: in chunks, without a length up front.
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.header("Content-Length"), std::nullopt);
}

TEST_F(ExportTest, EmptyStoreExportsTheHeaderOnly) {
    EXPECT_EQ(send("GET", "/api/customers.csv").body, "\xEF\xBB\xBF" + kCsvHeader);
    auto book = send("GET", "/api/customers.xlsx");
    ASSERT_EQ(book.status, 200);
    auto rows = xlsx::Workbook::openMemory(book.body).value().readRows(0).value();
    ASSERT_EQ(rows.size(), 1u);
    // Nine text fields plus id and createdAt.
    EXPECT_EQ(rows[0].size(), 11u);
}

TEST_F(ExportTest, MethodsOtherThanGetAndHead) {
    seed(2);
    for (const std::string path : {"/api/customers.csv", "/api/customers.xlsx"}) {
        auto get = send("GET", path);
        auto head = send("HEAD", path);
        EXPECT_EQ(head.status, 200) << path;
        EXPECT_EQ(head.body, "");
        // The GET reply serves as the model, so HEAD must describe the same download while sending
        // no body.
        EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
        EXPECT_EQ(head.header("Content-Disposition"), get.header("Content-Disposition"));
        expectCors(head);
        auto options = send("OPTIONS", path);
        EXPECT_EQ(options.status, 200);
        EXPECT_EQ(options.body, "");
        expectCors(options);
        for (const std::string method : {"POST", "PUT", "DELETE"}) {
            auto r = send(method, path, std::string("x"));
            expectPlainError(r, 405, "Method not allowed");
            expectCors(r);
        }
    }
    // Neighbouring paths keep their routes: the list, the index page, an item.
    EXPECT_EQ(send("GET", "/api/customers").status, 200);
    EXPECT_EQ(send("GET", "/api/customers/id01").status, 200);
    // An extension without an export must fall through to whatever an unknown path gets, which is
    // why the two replies are compared instead of naming a type.
    EXPECT_EQ(send("GET", "/api/customers.json").header("Content-Type"), send("GET", "/nowhere").header("Content-Type"));
    // Here ".csv" is taken as the identifier of a record that does not exist, not as an export.
    EXPECT_EQ(send("GET", "/api/customers/.csv").status, 404);
}

TEST_F(ExportTest, WorkbookCellsAreTextAndTheTimeADate) {
    store(trickyRecords());
    auto r = send("GET", "/api/customers.xlsx");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"customers-" + todayUtc() + ".xlsx\"");
    expectCors(r);

    auto rows = xlsx::Workbook::openMemory(r.body).value().readRows(0).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], "customerName");
    EXPECT_EQ(rows[0][10], "createdAt");
    const std::vector<std::string> first = {"Acme, Inc.", "=1+2", "0123", "say \"hi\"", "two\nlines", "",
                                            "  padded  ", "Ünïcödé ✓", "r", "a1"};
    // The first ten columns must come back as the exact text. createdAt is checked apart because
    // it is stored as a date and reads back in another format than the CSV has.
    EXPECT_EQ(std::vector<std::string>(rows[1].begin(), rows[1].begin() + 10), first);
    EXPECT_EQ(rows[1][10], "2023-11-14 22:13:20");
    EXPECT_EQ(rows[2][1], "-5");
    EXPECT_EQ(rows[2][2], "1e3");

    // The sheet itself: inline text cells (never numbers or formulas), one
    // styled number for the time, a frozen header row and an autofilter.
    auto archive = xlsx::Archive::openMemory(r.body).value();
    std::string sheet;
    auto index = archive.find("xl/worksheets/sheet1.xml");
    ASSERT_TRUE(index);
    // The entry arrives in pieces, so it is gathered first; a search in single chunks could miss
    // text that spans two of them.
    ASSERT_TRUE(archive.read(*index, [&](std::string_view chunk) {
        sheet.append(chunk);
        return true;
    }));
    EXPECT_EQ(sheet.find("<f>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"B2\" t=\"inlineStr\"><is><t>=1+2</t></is></c>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"C2\" t=\"inlineStr\"><is><t>0123</t></is></c>"), std::string::npos) << sheet;
    // Spreadsheet dates count days, with 1970-01-01 as 25569. 1700000000 seconds are 19675.9259
    // days, giving 45244.9259; matching a prefix leaves the number of further decimals open.
    EXPECT_NE(sheet.find("<c r=\"K2\" s=\"2\"><v>45244.92"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"),
              std::string::npos)
        << sheet;
    // Columns A to K are the eleven fields, and rows 1 to 3 are the header and two records.
    EXPECT_NE(sheet.find("<autoFilter ref=\"A1:K3\"/>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<col "), std::string::npos) << sheet;
}

// A round trip succeeds when the nine texts survive export and import unchanged: a lost leading
// zero in "0123" or trimmed spaces would make a record look new, raising the imported count and
// changing the file.
TEST_F(ExportTest, ExportedFilesImportAgainAsDuplicatesOnly) {
    store(trickyRecords());
    const auto before = dataFile();
    for (const std::string ext : {"csv", "xlsx"}) {
        auto file = send("GET", "/api/customers." + ext).body;
        EXPECT_EQ(upload(file, "back." + ext).body, counts(2, 0)) << ext;
        EXPECT_EQ(dataFile(), before) << ext;
    }
}

TEST_F(ExportTest, AnExportSeesEachConcurrentImportWhollyOrNotAtAll) {
    seed(5);
    constexpr int kBatch = 40;
    constexpr int kRounds = 6;
    // Every import runs to its end, however the two threads are scheduled:
    // the exports go on for as long as the imports do (a dozen of each kind
    // at least), rather than the imports stopping once the exports are done.
    std::atomic<bool> importing{true};
    // Filled by the writer thread alone and read after the join, so it needs no lock.
    std::vector<std::string> replies;
    std::thread writer([&] {
        for (int round = 0; round < kRounds; ++round) {
            std::string csv = "h,h\n";
            // The round number in each row keeps batches distinct. Repeated rows would count as
            // duplicates and the totals below would no longer hold.
            for (int i = 0; i < kBatch; ++i) csv += "batch" + std::to_string(round) + ",row" + std::to_string(i) + "\n";
            replies.push_back(upload(csv, "batch.csv").body);
        }
        // Ends the export loop, so it has to come after the last round; without it the loop below
        // would not finish.
        importing = false;
    });
    for (int i = 0; i < 12 || importing; ++i) {
        for (const std::string ext : {"csv", "xlsx"}) {
            auto r = send("GET", "/api/customers." + ext);
            EXPECT_EQ(r.status, 200);
            // An error reply has no table to count, and the failed check above has already
            // recorded it.
            if (r.status != 200) continue;
            std::size_t records = 0;
            if (ext == "csv") {
                // Counting line breaks equals counting rows only while no field contains one,
                // which holds for the batches made here.
                for (char ch : r.body) records += ch == '\n' ? 1 : 0;
                records -= 1;  // header
            } else {
                records = xlsx::Workbook::openMemory(r.body).value().readRows(0).value().size() - 1;
            }
            // Five seeded records plus whole batches are valid totals: 85 leaves 80 % 40 = 0,
            // while a half-seen import with 60 leaves 55 % 40 = 15.
            EXPECT_EQ((records - 5) % kBatch, 0u) << ext << " " << records;
        }
    }
    // Must precede the checks below, which read the replies and the final file.
    writer.join();
    for (const std::string& reply : replies) EXPECT_EQ(reply, counts(0, kBatch));
    // 5 + 6 * 40 = 245, so no import was lost to another request.
    EXPECT_EQ(stored().size(), 5u + kRounds * kBatch);
}

TEST_F(ExportTest, PreviewCountsWhatTheImportThenStores) {
    store(trickyRecords());
    // Four rows, two of them duplicates for different reasons: "Beta" equals the stored a2 in its
    // nine texts, and the second "New" repeats a row of this same file.
    const std::string csv =
        "Name,Product,Version,,,,,,\n"
        "New,One,1,,,,,,\n"
        "Beta,-5,1e3,TRUE,@sum,+x,,,\n"
        "New,One,1,,,,,,\n"
        "Other,Two,,,,,,,\n";
    const auto before = dataFile();
    auto preview = upload(csv, "p.csv", "?preview=1");
    ASSERT_EQ(preview.status, 200) << preview.raw;
    EXPECT_EQ(preview.header("Content-Type"), "application/json");
    expectCors(preview);
    // The tail shared by rows with three filled columns; it also closes the row's object.
    const std::string empty6 = "\"description\":\"\",\"solution\":\"\",\"type\":\"\",\"module\":\"\","
                               "\"statusProgress\":\"\",\"reporter\":\"\"}";
    // The counts tell duplicates from new rows, yet the row list shows all four in file order,
    // duplicates included.
    EXPECT_EQ(preview.body,
              "{\"duplicateCount\":2,\"header\":[\"Name\",\"Product\",\"Version\",\"\",\"\",\"\",\"\",\"\",\"\"],\"importedCount\":2,"
              "\"message\":\"Preview only: nothing was stored\",\"rows\":["
              "{\"customerName\":\"New\",\"intendedProduct\":\"One\",\"version\":\"1\"," + empty6 + ","
              "{\"customerName\":\"Beta\",\"intendedProduct\":\"-5\",\"version\":\"1e3\",\"description\":\"TRUE\","
              "\"solution\":\"@sum\",\"type\":\"+x\",\"module\":\"\",\"statusProgress\":\"\",\"reporter\":\"\"},"
              "{\"customerName\":\"New\",\"intendedProduct\":\"One\",\"version\":\"1\"," + empty6 + ","
              "{\"customerName\":\"Other\",\"intendedProduct\":\"Two\",\"version\":\"\"," + empty6 + "]}\n");
    EXPECT_EQ(dataFile(), before);
    // The same upload without the preview must report the same numbers; two new records join the
    // two stored ones, making four.
    EXPECT_EQ(upload(csv, "p.csv").body, counts(2, 2));
    EXPECT_EQ(stored().size(), 4u);
}

TEST_F(ExportTest, PreviewOfAWorkbookShowsTwentyRowsAndStoresNothing) {
    std::vector<models::Customer> many;
    for (int i = 0; i < 30; ++i) many.push_back(record("m" + std::to_string(i), 1700000000 + i, {"n" + std::to_string(i), "p"}));
    store(many);
    auto book = send("GET", "/api/customers.xlsx").body;
    // Emptying the store after taking the workbook makes its 30 records new again; otherwise the
    // preview would count them as duplicates.
    writeDataFile("[]");
    const auto before = dataFile();
    auto preview = upload(book, "book.xlsx", "?preview=1");
    ASSERT_EQ(preview.status, 200) << preview.raw;
    // importedCount covers the full 30 rows although fewer are shown, and the header stops after
    // the nine fields an import reads, leaving out id and createdAt.
    EXPECT_TRUE(preview.body.starts_with(
        "{\"duplicateCount\":0,\"header\":[\"customerName\",\"intendedProduct\",\"version\",\"description\","
        "\"solution\",\"type\",\"module\",\"statusProgress\",\"reporter\"],\"importedCount\":30,"))
        << preview.body;
    // Numbering starts at n0, so n19 is the twentieth and last row shown. The closing quote in the
    // pattern keeps the match exact.
    EXPECT_NE(preview.body.find("\"customerName\":\"n19\""), std::string::npos);
    EXPECT_EQ(preview.body.find("\"customerName\":\"n20\""), std::string::npos);
    EXPECT_EQ(dataFile(), before);
}

TEST_F(ExportTest, PreviewFailsAsTheImportDoes) {
    // The data row has three fields under a header of two, the next upload is no zip archive, and
    // the last request is not a multipart form. A preview must give the import's own messages for
    // these.
    expectPlainError(upload("a,b\n1,2,3\n", "bad.csv", "?preview=1"), 400, "Unable to parse CSV file");
    expectPlainError(upload("not a zip", "bad.xlsx", "?preview=1"), 400, "Unable to open Excel file");
    expectPlainError(send("POST", "/api/customers/import?preview=1", std::string("x")), 400, "Unable to parse form");
    EXPECT_FALSE(dataFileExists());
    // Any other value of the parameter imports as before.
    EXPECT_EQ(upload("h,h\na,b\n", "x.csv", "?preview=0").body, counts(0, 1));
}

TEST_F(ExportTest, WorkbookKeepsControlCharactersAndEscapeLookalikes) {
    // "_x0041_" is how a workbook escapes the letter A, so unless the writer escapes the text
    // itself it reads back as "A". A bare carriage return would become a line feed in XML parsing.
    // -2208988800 is 1900-01-01, and 86400 seconds less is the day before.
    store({record("c1", 1700000000, {std::string("bell\x01" "x"), "_x0041_", "tab\there", "cr\rlf"}),
           record("c2", -2208988800 - 86400, {"old", "time"})});
    auto r = send("GET", "/api/customers.xlsx");
    ASSERT_EQ(r.status, 200) << r.raw;
    auto rows = xlsx::Workbook::openMemory(r.body).value().readRows(0).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], std::string("bell\x01" "x"));
    EXPECT_EQ(rows[1][1], "_x0041_");
    EXPECT_EQ(rows[1][2], "tab\there");
    EXPECT_EQ(rows[1][3], "cr\rlf");
    // Before 1900 a spreadsheet has no date: the time stays its text.
    EXPECT_EQ(rows[2][10], "1899-12-31T00:00:00Z");
    // Both records are recognised, so the escaped characters also survive the import's reading.
    EXPECT_EQ(upload(r.body, "back.xlsx").body, counts(2, 0));
}


// The ids in a CSV export, in row order (the id is the tenth column; these
// records hold no commas or line breaks).
std::vector<std::string> exportedIds(const std::string& csv) {
    std::vector<std::string> ids;
    // Skips the two bytes of the line break to land on the first record, or on the end of the text
    // when there are no records.
    std::size_t line = csv.find("\r\n") + 2;  // past the header
    while (line < csv.size()) {
        const std::size_t end = csv.find("\r\n", line);
        std::string row = csv.substr(line, end - line);
        std::size_t at = 0;
        // Each pass moves just past the next comma; after nine of them the position is the start
        // of the tenth column.
        for (int comma = 0; comma < 9; ++comma) at = row.find(',', at) + 1;
        ids.push_back(row.substr(at, row.find(',', at) - at));
        line = end + 2;
    }
    return ids;
}

TEST_F(ExportTest, ExportsFollowTheListsSearchFiltersAndSort) {
    // Stored neither by id nor by name, so stored order, name order and time order give different
    // results. The times rise by a minute in the order written.
    store({
        record("b", 1700000000, {"banana", "p", "", "", "", "Bug", "", "", ""}),
        record("a", 1700000060, {"Apple", "p", "", "", "", "Bug", "", "", ""}),
        record("c", 1700000120, {"cherry", "p", "", "", "", "Question", "", "", ""}),
        record("e", 1700000180, {"École", "p", "", "", "", "Bug", "", "", ""}),
    });
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // Without a sort the stored order holds. Type "Bug" with newest first gives e, a, b.
    // "%C3%A9cole" is "école" and must find "École", so the search ignores case beyond ASCII.
    // Paging and facets do not shorten an export: page 2 of size 1 still yields four records.
    const Case cases[] = {
        {"", {"b", "a", "c", "e"}},
        {"?sort=customerName", {"a", "b", "c", "e"}},
        {"?sort=-customerName", {"e", "c", "b", "a"}},
        {"?type=Bug&sort=-createdAt", {"e", "a", "b"}},
        {"?q=%C3%A9cole", {"e"}},
        {"?q=nothing", {}},
        {"?page=2&pageSize=1&facets=type", {"b", "a", "c", "e"}},
    };
    for (const Case& c : cases) {
        auto r = send("GET", "/api/customers.csv" + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(exportedIds(r.body), c.ids) << c.query;
    }
    auto workbook = send("GET", "/api/customers.xlsx?sort=-customerName");
    ASSERT_EQ(workbook.status, 200);
    auto rows = xlsx::Workbook::openMemory(workbook.body).value().readRows(0).value();
    ASSERT_EQ(rows.size(), 5u);
    // Row 0 is the header, so the sorted records fill rows 1 to 4.
    EXPECT_EQ(rows[1][0], "École");
    EXPECT_EQ(rows[4][0], "Apple");

    for (const std::string ext : {"csv", "xlsx"}) {
        // An unknown sort field is refused instead of falling back to the stored order.
        auto bad = send("GET", "/api/customers." + ext + "?sort=price");
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body, "Invalid sort field\n");
    }
}


// Records enough for an export of many buffers, and more than the sockets'
// buffers hold: about 1 KB each, with every kind of value that needs quotes.
std::vector<models::Customer> manyRecords(int n) {
    std::vector<models::Customer> list;
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        // The description runs from 900 to 949 characters, so row lengths vary and buffer
        // boundaries fall at different places within the rows. Quotes, commas and line breaks
        // recur throughout.
        list.push_back(record("id" + k, 1700000000 + i, {"Customer " + k, "say \"" + k + "\"", "1," + k,
                                                         std::string(900 + i % 50, 'd') + "\r\n" + k, "",
                                                         "Ünïcödé ✓", "m", "open", "r" + k}));
    }
    return list;
}

// The export of these records, as the plain CSV writer makes it.
std::string plainCsv(const std::vector<models::Customer>& list) {
    std::string out = "\xEF\xBB\xBF" + kCsvHeader;
    for (const auto& c : list) {
        // id is part of this list so that its trailing comma separates it from createdAt, which
        // ends the row without one.
        for (const std::string* f : {&c.CustomerName, &c.IntendedProduct, &c.Version, &c.Description, &c.Solution,
                                     &c.Type, &c.Module, &c.StatusProgress, &c.Reporter, &c.ID}) {
            csv::appendField(out, *f);
            out.push_back(',');
        }
        (void)util::appendRFC3339(out, c.CreatedAt);
        out.append("\r\n");
    }
    return out;
}

TEST_F(ExportTest, ALargeExportArrivesExactlyInEveryForm) {
    // About 3 MB, with the expected bytes built apart from the server's streaming path.
    const auto list = manyRecords(3000);
    store(list);
    const std::string expected = plainCsv(list);
    // HTTP/1.1: in chunks, the connection kept for the next request.
    testsupport::Connection c(server.port());
    ASSERT_TRUE(c.send(testsupport::buildRequest("GET", "/api/customers.csv")));
    auto get = c.readResponse();
    ASSERT_TRUE(get);
    ASSERT_EQ(get->status, 200);
    EXPECT_EQ(get->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(get->header("Content-Length"), std::nullopt);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not megabytes of text.
    EXPECT_TRUE(get->body == expected) << get->body.size() << " of " << expected.size() << " bytes";
    // HEAD states the file's length without the body.
    ASSERT_TRUE(c.send(testsupport::buildRequest("HEAD", "/api/customers.csv")));
    // A HEAD reply states a length with no bytes after it. A reader that waited for them would
    // hang, and this connection is still needed for the next request.
    auto head = c.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(head->header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(head->body, "");
    ASSERT_TRUE(c.send(testsupport::buildRequest("GET", "/api/customers.csv")));
    // A second full download on the same connection shows that the chunked reply and the HEAD
    // before it left no stray bytes behind.
    auto again = c.readResponse();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body == expected);
    // HTTP/1.0 has no chunks: it gets the length, all of the file and the close.
    auto old = testsupport::roundTrip(server.port(), testsupport::buildRequest("GET", "/api/customers.csv", {}, std::nullopt,
                                                                               "HTTP/1.0"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(old->header("Transfer-Encoding"), std::nullopt);
    EXPECT_TRUE(old->body == expected);
}

TEST_F(ExportTest, StalledAndDepartingReadersHoldOnlyTheirOwnConnections) {
    // About 12 MB per export, so an unread reply cannot simply vanish into the socket buffers and
    // the server really has to wait for the reader.
    const auto list = manyRecords(12000);
    store(list);
    const std::string expected = plainCsv(list);
    const std::string request = testsupport::buildRequest("GET", "/api/customers.csv");
    // More stalled readers than the test server's I/O threads and workers.
    std::vector<testsupport::Connection> stalled;
    for (int i = 0; i < 6; ++i) {
        // Kept in the vector, so these connections stay open and unread while the requests below
        // run.
        stalled.emplace_back(server.port());
        ASSERT_TRUE(stalled.back().send(request));
    }
    // Readers that leave after the first bytes.
    for (int i = 0; i < 4; ++i) {
        testsupport::Connection leaving(server.port());
        ASSERT_TRUE(leaving.send(request));
        char buf[4096];
        // Waiting for some bytes makes sure that the reply has begun before the connection goes
        // out of scope at the end of the pass.
        ASSERT_GT(::read(leaving.fd(), buf, sizeof buf), 0);
    }
    // Everyone else is answered meanwhile, exports included.
    EXPECT_EQ(send("GET", "/api/customers/id7").status, 200);
    EXPECT_EQ(send("POST", "/api/customers", std::string(R"({"customerName":"New","intendedProduct":"P"})")).status, 201);
    auto whole = send("GET", "/api/customers.csv");
    ASSERT_EQ(whole.status, 200);
    // The new record is appended after the 12000 old ones, so the earlier export is an exact
    // prefix of this one.
    EXPECT_TRUE(whole.body.starts_with(expected));  // and the record just made after them
    EXPECT_NE(whole.body.find("New,P,"), std::string::npos);
    // A stalled reader that reads again gets its snapshot's file whole.
    auto late = stalled.front().readResponse();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    // Full equality, not a prefix: the record created in the meantime must be absent, since this
    // export was requested before it existed.
    EXPECT_TRUE(late->body == expected) << late->body.size() << " of " << expected.size() << " bytes";
}

}  // namespace
}  // namespace servicetest
