// The customer API through a real socket, the same cases against the data
// file and against PostgreSQL.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "models/customer_json.h"
#include "pg_fixture.h"
#include "server/app.h"
#include "storage/pg_customer_storage.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "xlsx/archive.h"

namespace {

enum class Store { File, Postgres };

// The records every case starts from: equal identifiers, equal texts, text
// that needs escaping and an offset time.
std::vector<models::Customer> seedRecords() {
    auto a = pgtest::record("id01", "Ann \"A\" \\ <b>", "p");
    a.CreatedAt = util::Time{1700000000, 123000000, 3600};
    auto b = pgtest::record("dup", "first");
    auto c = pgtest::record("dup", "second");
    auto d = pgtest::record("id04", "Zoë 東京", "p", 1700000400);
    d.Reporter = "r";
    return {a, b, c, d, d};
}

// One running service over one store kind, seeded.
class Service {
public:
    explicit Service(Store kind, const std::vector<models::Customer>& records = seedRecords()) {
        config.dataFile = dir / "data/customers.json";
        config.staticDir = dir / "frontend";
        if (kind == Store::File) {
            testsupport::writeFile(config.dataFile, models::encodeCustomerFile(records).value());
        } else {
            config.database = testsupport::PostgresServer::shared().freshDatabase();
            storage::PgCustomerStorage seed(config.database);
            EXPECT_TRUE(seed.CopyRecords(records));
        }
        app = server::buildApp(config);
        http::ServerOptions options = server::serverOptions(app);
        options.ioThreads = 2;
        options.workerThreads = 8;
        server = std::make_unique<testsupport::TestServer>(app.handler, options);
    }

    testsupport::Response send(const std::string& method, const std::string& target,
                               std::optional<std::string> body = std::nullopt,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto raw = testsupport::buildRequest(method, target, headers,
                                             body ? std::optional<std::string_view>(*body) : std::nullopt);
        auto reply = testsupport::roundTrip(server->port(), raw);
        EXPECT_TRUE(reply.has_value()) << method << " " << target;
        return reply.value_or(testsupport::Response{});
    }

    testsupport::TempDir dir;
    server::AppConfig config;
    server::Service app;
    std::unique_ptr<testsupport::TestServer> server;
};

std::string csvUpload(const std::string& csv) {
    return "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.csv\"\r\n"
           "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--XB--\r\n";
}
const std::vector<std::pair<std::string, std::string>> kUploadHeaders{
    {"Content-Type", "multipart/form-data; boundary=XB"}};

// Identifiers and times the service made up differ from run to run.
std::string withoutMadeUpKeys(const std::string& body) {
    static const std::regex made(R"re("id":"[0-9a-f]{32}","createdAt":"[^"]*")re");
    return std::regex_replace(body, made, R"("id":"*","createdAt":"*")");
}

// What a reply is compared by: status line, headers but the date, body.
// A made-up time's text varies in length, and with it the body's.
std::string comparable(const testsupport::Response& r) {
    const std::string body = withoutMadeUpKeys(r.body);
    std::string out = r.statusLine + "\n";
    for (const auto& [name, value] : r.headers) {
        if (name == "Date" || (name == "Content-Length" && body != r.body)) continue;
        out += name + ": " + value + "\n";
    }
    return out + "\n" + body;
}

struct Step {
    std::string method, target;
    std::optional<std::string> body = std::nullopt;
    bool upload = false;
};

// A conversation touching every route, its errors and its edge cases.
const std::vector<Step> kConversation{
    {"GET", "/api/customers"},
    {"GET", "/api/customers?page=2&pageSize=2"},
    {"GET", "/api/customers?page=9&pageSize=0"},
    {"GET", "/api/customers?page=3&pageSize=2"},
    {"GET", "/api/customers?page=4&pageSize=2"},
    {"GET", "/api/customers?page=9223372036854775807&pageSize=9223372036854775807"},
    {"GET", "/api/customers?page=2&pageSize=9223372036854775807"},
    {"GET", "/api/customers/id01"},
    {"GET", "/api/customers/dup"},
    {"GET", "/api/customers/missing"},
    {"GET", "/api/customers/%FF"},
    {"PUT", "/api/customers/dup", R"({"version":"2","customerName":""})"},
    {"PUT", "/api/customers/missing", R"({"version":"2"})"},
    {"PUT", "/api/customers/id01", "not json"},
    {"PUT", "/api/customers/id04", "{}"},
    {"PUT", "/api/customers/id04", "{\"module\":\"m\\u00e9\\ud800x\"}"},
    {"GET", "/api/customers/dup"},
    {"GET", "/api/customers/id04"},
    {"DELETE", "/api/customers/dup"},
    {"DELETE", "/api/customers/missing"},
    {"GET", "/api/customers/dup"},
    {"POST", "/api/customers", "{\"customerName\":"},
    {"POST", "/api/customers", R"({"customerName":"New","intendedProduct":"X"})"},
    {"POST", "/api/customers/import",
     "name,product\nsecond,p\nsecond,p\nfresh,q,v,d,s,t,m,st,r,extra\nonly-one-cell\n\"multi\nline\",x\n", true},
    {"POST", "/api/customers/import", "name,product\n", true},
    {"POST", "/api/customers/import", "\"unterminated\n", true},
    {"GET", "/api/customers?pageSize=100"},
    // Search, filters, sort and facets, after the changes above and again
    // after one more.
    {"GET", "/api/customers?q=ZO%C3%8B&pageSize=100"},
    {"GET", "/api/customers?q=e&sort=-customerName,createdAt&facets=customerName,intendedProduct&pageSize=3"},
    {"GET", "/api/customers?intendedProduct=p&intendedProduct=q&sort=module&page=2&pageSize=2"},
    {"GET", "/api/customers?sort=nope"},
    {"PUT", "/api/customers/id04", R"({"customerName":"Ann again"})"},
    {"GET", "/api/customers?q=ann&facets=customerName"},
    {"OPTIONS", "/api/customers"},
    {"PATCH", "/api/customers"},
    {"GET", "/api/customers/"},
};

TEST(BothStores, AnswerAConversationAlike) {
    CS_REQUIRE_POSTGRES();
    Service file(Store::File);
    Service database(Store::Postgres);
    for (const Step& step : kConversation) {
        auto send = [&](Service& s) {
            if (step.upload) return s.send(step.method, step.target, csvUpload(*step.body), kUploadHeaders);
            return s.send(step.method, step.target, step.body);
        };
        const auto fromFile = send(file);
        const auto fromDatabase = send(database);
        EXPECT_EQ(comparable(fromFile), comparable(fromDatabase)) << step.method << " " << step.target;
    }
}

// Records for searches, filters, sorts and facets: capitals beyond ASCII,
// full folding (ß, final sigma), texts that collate equal but differ in
// bytes, LIKE's own characters, equal and offset creation times.
std::vector<models::Customer> findRecords() {
    using pgtest::record;
    std::vector<models::Customer> out{
        record("f01", "ÉCOLE normale", "p", 1700000000),
        record("f02", "école", "P", 1700003600),
        record("f03", "ΣΟΦΊΑΣ", "p", 1699999999),
        record("f04", "σοφία", "q", 1700000001),
        record("f05", "e\xCC\x81" "cole", "p", 1700000000),  // e and a combining acute: collates as "école"
        record("f06", "100%_done", "p", 1700000000),
        record("f07", "apple", "", 1700000002),
        record("f08", "Banana", "q", 1700000002),
        record("f09", "cherry", "p", 1700000002),
        record("f10", "", "p", 1700000000),
        record("f11", "apple", "p", 1700000002),
    };
    out[0].CreatedAt = util::Time{1700000000, 500000000, 3600};  // the same instant as f02's, shown otherwise
    out[1].CreatedAt = util::Time{1700000000, 500000000, 0};
    out[2].Type = "Straße";
    out[3].Type = "STRASSE";
    out[5].Description = "a_b\\c";
    out[6].Reporter = "two\nlines";
    out[8].Module = "Mod";
    out[9].Module = "mod";
    out[10].Module = "mod";
    return out;
}

// Each search, filter, sort and facet request, with paging; the database
// answers every one as the data file does.
const std::vector<std::string> kFindQueries{
    "q=%C3%A9cole",                // école: ÉCOLE and école, not the decomposed form
    "q=%C3%89COLE&sort=createdAt",  // the term is folded too
    "q=ecole",                      // accents stay
    "q=%CF%83%CE%BF%CF%86%CE%AF%CE%B1%CF%83",  // σοφίας finds ΣΟΦΊΑΣ (final sigma folded)
    "q=%CE%A3%CE%9F%CE%A6%CE%8A%CE%91",        // ΣΟΦΊΑ finds both
    "q=strasse&facets=type",
    "q=STRA%C3%9FE",
    "q=100%25_",
    "q=%25",
    "q=_",
    "q=a_b%5Cc",
    "q=%5C",
    "q=o+l",
    "q=cole+normale",
    "q=two",
    "q=s%0Al",
    "q=%E2%80%83",  // white space only: every record
    // Terms that are not valid UTF-8 match the folded texts' bytes.
    "q=%FF",
    "q=%C3",
    "q=%A9",
    "q=%C3%A9",
    "q=%A9cole",
    "q=%C3%89%C3",
    "q=e%CC",
    "q=%C3+%A9cole",
    "q=x%FFy",
    "q=%00",
    "q=cole%00",
    "q=%C3&facets=customerName",
    "customerName=%C3%A9cole&customerName=apple",
    "intendedProduct=p&sort=-customerName",
    "intendedProduct=",
    "customerName=%FF&customerName=cherry",
    "customerName=%FF",
    "customerName=apple&module=mod",
    "module=Mod&module=mod&q=a",
    "sort=customerName",
    "sort=-customerName",
    "sort=createdAt",
    "sort=-createdAt,customerName",
    "sort=module,-intendedProduct",
    "sort=customerName&page=2&pageSize=3",
    "sort=customerName&page=5&pageSize=3",
    "sort=createdAt&page=2&pageSize=9223372036854775807",
    "facets=customerName,intendedProduct",
    "facets=module&sort=module",
    "facets=intendedProduct&q=e&page=2&pageSize=1",
    "facets=customerName&customerName=nothing",
    "facets=nope",
    "sort=customerName,nope",
};

TEST(BothStores, AnswerFindRequestsAlike) {
    CS_REQUIRE_POSTGRES();
    Service file(Store::File, findRecords());
    Service database(Store::Postgres, findRecords());
    for (const std::string& query : kFindQueries) {
        const std::string target = "/api/customers?" + query + (query.find("pageSize") == std::string::npos ? "&pageSize=50" : "");
        const auto fromFile = file.send("GET", target);
        const auto fromDatabase = database.send("GET", target);
        EXPECT_EQ(comparable(fromFile), comparable(fromDatabase)) << query;
    }
    // And again after changes that touch the folded and sorted texts.
    for (Service* s : {&file, &database}) {
        s->send("PUT", "/api/customers/f09", R"({"customerName":"ÉCOLE bis","type":"STRAßE"})");
        s->send("PUT", "/api/customers/f01", R"({"customerName":"plain"})");
        s->send("DELETE", "/api/customers/f03");
        s->send("POST", "/api/customers/import", csvUpload("name,product\nÉcole import,p\nΣοφία,q\n"), kUploadHeaders);
    }
    for (const std::string& query : kFindQueries) {
        const std::string target = "/api/customers?" + query + (query.find("pageSize") == std::string::npos ? "&pageSize=50" : "");
        EXPECT_EQ(withoutMadeUpKeys(comparable(file.send("GET", target))),
                  withoutMadeUpKeys(comparable(database.send("GET", target))))
            << "after changes: " << query;
    }
}

// Lookups sent at once from many clients, which the database store answers
// in shared round trips: each reply is the data file's for the same target.
TEST(BothStores, AnswerConcurrentLookupsAlike) {
    CS_REQUIRE_POSTGRES();
    auto records = seedRecords();
    for (const std::string id : {"q\"uote", "back\\slash", "{brace},comma", "NULL", "Zoë", "a b"}) {
        records.push_back(pgtest::record(id, "named " + id));
    }
    Service file(Store::File, records);
    Service database(Store::Postgres, records);
    const std::vector<std::string> targets{"id01", "dup", "id04", "missing", "%FF", "q%22uote", "back%5Cslash",
                                           "%7Bbrace%7D%2Ccomma", "NULL", "Zo%C3%AB", "a%20b", "Zo"};
    std::vector<std::string> expected;
    for (const std::string& target : targets) expected.push_back(comparable(file.send("GET", "/api/customers/" + target)));

    constexpr std::size_t kClients = 8;
    constexpr std::size_t kEach = 30;
    std::vector<std::vector<std::string>> mismatches(kClients);
    std::vector<std::thread> clients;
    for (std::size_t t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            for (std::size_t k = 0; k < kEach; ++k) {
                const std::size_t i = (t * 5 + k) % targets.size();
                auto reply = testsupport::roundTrip(database.server->port(),
                                                    testsupport::buildRequest("GET", "/api/customers/" + targets[i]));
                if (!reply || comparable(*reply) != expected[i]) {
                    mismatches[t].push_back(targets[i] + ": " + (reply ? reply->raw : "(no reply)"));
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    for (const auto& m : mismatches) EXPECT_EQ(m, std::vector<std::string>{});
}

// The sheet of an exported workbook (the rest of the archive carries the
// moment it was made).
std::string sheetOf(const std::string& book) {
    auto archive = xlsx::Archive::openMemory(book);
    if (!archive) return "(not a workbook)";
    auto index = archive->find("xl/worksheets/sheet1.xml");
    if (!index) return "(no sheet)";
    std::string sheet;
    EXPECT_TRUE(archive->read(*index, [&](std::string_view chunk) {
        sheet.append(chunk);
        return true;
    }));
    return sheet;
}

// What an export is compared by: its status, type, name and bytes (not how
// they are framed).
std::string exportComparable(const testsupport::Response& r) {
    return r.statusLine + "\n" + r.header("Content-Type").value_or("") + "\n" + r.header("Content-Disposition").value_or("") + "\n\n" + r.body;
}

// Exports of every kind of selection: the database walks them in batches,
// and the files are those of the data file for the same records, byte for
// byte (the workbook's sheet).
TEST(BothStores, ExportAlike) {
    CS_REQUIRE_POSTGRES();
    auto records = findRecords();
    // More than one of the database's batches, with texts that need quotes.
    for (int i = 0; i < 2100; ++i) {
        auto r = pgtest::record("many" + std::to_string(i), "name, \"" + std::to_string(i % 37) + "\"\r\n",
                                i % 3 == 0 ? "p" : "q", 1700000000 + i % 11);
        r.CreatedAt.nanos = i % 5 * 100000000;
        r.CreatedAt.offsetSeconds = i % 4 == 0 ? -5400 : 0;
        records.push_back(std::move(r));
    }
    Service file(Store::File, records);
    Service database(Store::Postgres, records);
    for (const std::string query : {"", "?q=%C3%A9cole", "?sort=-customerName,createdAt&page=3&pageSize=1",
                                     "?intendedProduct=p&sort=module", "?sort=-createdAt&facets=type",
                                     "?customerName=nothing", "?q=%FF", "?sort=nope"}) {
        const auto csvFromFile = file.send("GET", "/api/customers.csv" + query);
        const auto csvFromDatabase = database.send("GET", "/api/customers.csv" + query);
        EXPECT_EQ(exportComparable(csvFromFile), exportComparable(csvFromDatabase)) << query;
        const auto bookFromFile = file.send("GET", "/api/customers.xlsx" + query);
        const auto bookFromDatabase = database.send("GET", "/api/customers.xlsx" + query);
        EXPECT_EQ(bookFromFile.status, bookFromDatabase.status) << query;
        if (bookFromFile.status == 200) {
            EXPECT_EQ(sheetOf(bookFromFile.body), sheetOf(bookFromDatabase.body)) << query;
        } else {
            EXPECT_EQ(bookFromFile.body, bookFromDatabase.body) << query;
        }
    }
}

class EachStore : public ::testing::TestWithParam<Store> {
protected:
    void SetUp() override {
        if (GetParam() == Store::Postgres) CS_REQUIRE_POSTGRES();
        service = std::make_unique<Service>(GetParam());
    }
    std::unique_ptr<Service> service;
};

TEST_P(EachStore, ACreatedRecordIsListedLastAndFoundByItsIdentifier) {
    auto created = service->send("POST", "/api/customers", R"({"customerName":"N","intendedProduct":"P"})");
    ASSERT_EQ(created.status, 201) << created.raw;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(created.body, id, std::regex(R"re("id":"([0-9a-f]{32})")re")));
    auto found = service->send("GET", "/api/customers/" + id[1].str());
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, created.body);
    auto list = service->send("GET", "/api/customers?pageSize=10");
    std::string record = created.body;
    if (record.ends_with('\n')) record.pop_back();  // replies end in a line feed, records in a list do not
    EXPECT_NE(list.body.find(record + "],\"page\":1"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("\"total\":6"), std::string::npos) << list.body;
}

TEST_P(EachStore, AnImportCountsDuplicatesOfStoredRecordsAndOfEarlierRows) {
    auto reply = service->send("POST", "/api/customers/import", csvUpload("h,x\nfirst,p\nnew,p\nnew,p\n"),
                               kUploadHeaders);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, R"({"duplicateCount":2,"importedCount":1,"message":"Customers imported successfully"})" "\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, EachStore, ::testing::Values(Store::File, Store::Postgres),
                         [](const auto& info) { return info.param == Store::File ? "File" : "Postgres"; });

TEST(PostgresService, AnUnreachableDatabaseAnswers500WithItsMessage) {
    CS_REQUIRE_POSTGRES();
    testsupport::TempDir dir;
    server::AppConfig config;
    config.staticDir = dir / "frontend";
    config.database = "postgresql://u:hidden-pw@/db?host=" + (dir / "no-server") + "&connect_timeout=5";
    server::Service app = server::buildApp(config);
    testsupport::TestServer server(app.handler, server::serverOptions(app));
    for (const std::string target : {"/api/customers", "/api/customers/x"}) {
        auto reply = testsupport::roundTrip(server.port(), testsupport::buildRequest("GET", target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 500);
        EXPECT_NE(reply->body.find("no-server"), std::string::npos) << reply->body;
        EXPECT_EQ(reply->body.find("hidden-pw"), std::string::npos);
    }
    // What does not touch the store still answers.
    auto options = testsupport::roundTrip(server.port(), testsupport::buildRequest("OPTIONS", "/api/customers"));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
}

}  // namespace
