// The real service under hostile input: each attack gets its clear reply,
// the service's peak memory during the attack stays under the attack's
// bound, and a normal request is answered afterwards.
//
// Each attack starts a service of its own; once the attack's preparation is
// done, the service's peak resident size is reset (/proc/<pid>/clear_refs),
// so VmHWM afterwards is that attack's peak.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/xlsx_builder.h"
#include "system/held_files.h"
#include "system/service_process.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Under a sanitizer the peak shows its shadow memory and quarantine, not the
// service's own use: the bounds are checked in ordinary builds only.
#ifdef CS_SANITIZED
constexpr bool kBoundsChecked = false;
#else
constexpr bool kBoundsChecked = true;
#endif

// Peak resident size of a process since its last reset, in bytes.
std::optional<std::size_t> peakResident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return std::nullopt;
}

bool resetPeak(pid_t pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

// What an attack sees: the port, process and working directory of the
// running service.
struct Target {
    std::uint16_t port = systemtest::kPort;
    pid_t pid = -1;
    std::filesystem::path dir;
};

struct Attack {
    const char* name;
    // Runs the attack and checks its replies with gtest assertions.
    std::function<void(const Target&)> run;
    // Peak resident size of the service the attack may cause.
    std::size_t peakBound;
    // Sets up what the attack needs before the peak is reset, so that the
    // set-up's own memory does not count; none when nothing is needed.
    std::function<void(const Target&)> prepare = nullptr;
};

// A request no client in normal use sends, answered plainly: the baseline
// row, and the shape of the others.
void malformedRequestLine(const Target& target) {
    auto reply = testsupport::roundTrip(target.port, "GET\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
}

// Posts a workbook to the import and expects it refused as unreadable.
void uploadUnreadableWorkbook(const Target& target, const std::string& book) {
    const std::string boundary = "hostileBoundary";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"book.xlsx\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       book + "\r\n--" + boundary + "--\r\n";
    auto reply = testsupport::roundTrip(
        target.port, testsupport::buildRequest("POST", "/api/customers/import",
                                               {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body));
    ASSERT_TRUE(reply) << "no reply to a workbook of " << book.size() << " bytes";
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "Unable to read Excel file\n");
}

// 100,000 rows whose nine cells all name shared string 0.
std::string rowsNamingOneSharedString() {
    std::string rows = "<row><c t=\"inlineStr\"><is><t>h</t></is></c><c t=\"inlineStr\"><is><t>h</t></is></c></row>";
    const std::string row = "<row>" + [] {
        std::string cells;
        for (int k = 0; k < 9; ++k) cells += "<c t=\"s\"><v>0</v></c>";
        return cells;
    }() + "</row>";
    rows.reserve(rows.size() + 100'000 * row.size());
    for (int r = 0; r < 100'000; ++r) rows += row;
    return rows;
}

// A workbook of about 100 KB whose one shared string of 16 MB is named by
// every cell of 100,000 rows: copied into each cell, terabytes.
void workbookSharedStringAmplification(const Target& target) {
    uploadUnreadableWorkbook(target, testsupport::WorkbookBuilder()
                                         .sharedStrings("<si><t>" + std::string(16 * kMiB, 'x') + "</t></si>")
                                         .rows(rowsNamingOneSharedString())
                                         .build());
}

// The same with the longest text a cell may hold: each copy is allowed, but
// 900,000 of them are 29 GB of record text.
void workbookLongestTextRepeated(const Target& target) {
    uploadUnreadableWorkbook(target, testsupport::WorkbookBuilder()
                                         .sharedStrings("<si><t>" + std::string(32767, 'x') + "</t></si>")
                                         .rows(rowsNamingOneSharedString())
                                         .build());
}

// A worksheet whose root declares 100,000 namespace prefixes over a million
// cells: scanning the declarations for every element takes hours.
void xmlNamespaceBomb(const Target& target) {
    std::string sheet = std::string("<worksheet xmlns=\"") + testsupport::kMainNs + "\"";
    for (int i = 0; i < 100'000; ++i) sheet += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
    sheet += "><sheetData>";
    const std::string row = "<row><c><v>1</v></c><c><v>2</v></c><c><v>3</v></c><c><v>4</v></c></row>";
    for (int r = 0; r < 250'000; ++r) sheet += row;
    sheet += "</sheetData></worksheet>";
    uploadUnreadableWorkbook(target, testsupport::WorkbookBuilder().sheet("Sheet1", sheet).build());
}

// A large upload that is not a workbook: received into one unnamed file and
// read from there, never copied to a second one (the service inherits the
// test's temporary directory).
void largeUploadSpooledOnce(const Target& target) {
    constexpr std::size_t kSize = 24 * kMiB;
    std::string junk(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string boundary = "hostileSpool1";
    const std::string request = testsupport::buildRequest(
        "POST", "/api/customers/import", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.xlsx\"\r\n\r\n" + junk +
            "\r\n--" + boundary + "--\r\n");
    const auto tmp = std::filesystem::temp_directory_path();
    const auto before = systemtest::heldFilesIn(target.pid, tmp).inodes;

    std::atomic<bool> done = false;
    std::optional<testsupport::Response> reply;
    std::thread client([&] {
        reply = testsupport::roundTrip(target.port, request);
        done = true;
    });
    std::uint64_t peakBytes = 0;
    std::size_t peakNamed = 0;
    while (!done) {
        const auto held = systemtest::heldFilesIn(target.pid, tmp, before);
        peakBytes = std::max(peakBytes, held.bytes);
        peakNamed = std::max(peakNamed, held.named);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    client.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_NE(reply->body.find("Unable to open Excel file"), std::string::npos) << reply->body;
    std::printf("[ hostile  ] LargeUploadSpooledOnce: temporary disk %llu MiB for a %zu MiB upload\n",
                static_cast<unsigned long long>(peakBytes / kMiB), kSize / kMiB);
    EXPECT_LE(peakBytes, request.size()) << "the upload was copied";
    EXPECT_EQ(peakNamed, 0u) << "a temporary file had a name";
}

// Sends head, then filler in 64 KiB pieces up to total bytes, then tail,
// from a helper thread, and reads what the service answers meanwhile. A
// service that gives up early closes the connection and the sending stops.
std::optional<testsupport::Response> floodThenRead(const Target& target, const std::string& head, char filler,
                                                   std::size_t total, const std::string& tail) {
    testsupport::Connection c(target.port);
    if (!c.ok()) return std::nullopt;
    std::thread sender([&] {
        if (!c.send(head)) return;
        const std::string piece(64 * 1024, filler);
        for (std::size_t sent = 0; sent < total; sent += piece.size()) {
            if (!c.send(piece)) return;
        }
        c.send(tail);
    });
    std::string raw = c.readUntilClose();
    sender.join();
    return testsupport::parseResponse(raw.substr(0, raw.find("HTTP/1.1 ", 1)));
}

const std::string kChunkedCreate =
    "POST /api/customers HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
const std::string kRecordJSON = R"({"customerName":"flood"})";

// The reply to a body the service refuses to buffer: the plain 400 of a
// malformed request, and the connection closed.
void expectBadRequestAndClose(const std::optional<testsupport::Response>& reply) {
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply->header("Connection"), "close");
}

// One chunk whose extension never ends: 64 MiB of ";a" before its line end.
void chunkExtensionFlood(const Target& target) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kRecordJSON.size());
    expectBadRequestAndClose(floodThenRead(target, kChunkedCreate + size + ";x=", 'a', 64 * kMiB,
                                           "\r\n" + kRecordJSON + "\r\n0\r\n\r\n"));
}

// A body whose trailer section never ends: 64 MiB of one trailer field.
void trailerFlood(const Target& target) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kRecordJSON.size());
    expectBadRequestAndClose(floodThenRead(target, kChunkedCreate + size + "\r\n" + kRecordJSON + "\r\n0\r\nX-T: ",
                                           'a', 64 * kMiB, "\r\n\r\n"));
}

// Every range the same single byte, as many as a 1 MiB header holds, for
// a 256 KiB file: answered with the whole file.
void rangeBomb(const Target& target) {
    constexpr std::size_t kFileSize = 256 * 1024;
    {
        std::ofstream file(target.dir / "frontend" / "bomb.bin", std::ios::binary);
        file << std::string(kFileSize, 'b');
        ASSERT_TRUE(file.flush());
    }
    std::string ranges = "bytes=0-0";
    while (ranges.size() < 1048576 - 1024) ranges += ",0-0";
    auto reply = testsupport::roundTrip(
        target.port, testsupport::buildRequest("GET", "/static/bomb.bin", {{"Range", ranges}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body.size(), kFileSize);
}

constexpr std::size_t kPageRecords = 10000;

// Fills the store with small records (about 250 bytes of reply each), so
// that what stays of them in the service's memory after the attack is small
// beside the bounds of the attacks that follow.
void importManyRecords(const Target& target) {
    std::string csv = "name,product,version,description\n";
    for (std::size_t i = 0; i < kPageRecords; ++i) {
        csv += "customer " + std::to_string(i) + ",product,1.0,a short description\n";
    }
    const std::string boundary = "hostile-boundary";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"many.csv\"\r\n"
                       "Content-Type: text/csv\r\n\r\n" +
                       csv + "\r\n--" + boundary + "--\r\n";
    auto reply = testsupport::roundTrip(
        target.port,
        testsupport::buildRequest("POST", "/api/customers/import",
                                  {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
}

// Sends the request on each of 64 connections and waits until every reply
// has begun to arrive (its handler is done); none is read.
void sendToClientsThatDoNotRead(const Target& target, const std::string& request,
                                std::vector<testsupport::Connection>& clients) {
    constexpr int kClients = 64;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(target.port);
        ASSERT_TRUE(clients.back().ok());
        ASSERT_TRUE(clients.back().send(request));
    }
    for (auto& c : clients) {
        pollfd p{c.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no reply begun";
    }
}

// Many clients ask for every record on one page and never read the reply:
// each holds the records by reference, not a copy of its own.
void hugePageToClientsThatDoNotRead(const Target& target) {
    std::vector<testsupport::Connection> clients;
    sendToClientsThatDoNotRead(target, testsupport::buildRequest("GET", "/api/customers?pageSize=100000"), clients);
    if (::testing::Test::HasFatalFailure()) return;
    auto whole = clients.front().readResponse();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_GT(whole->body.size(), kPageRecords * 200);
}

// Many clients ask for the CSV export of every record and never read it:
// each holds its snapshot and one buffer, not a file's worth of bytes.
void stalledExportReaders(const Target& target) {
    std::vector<testsupport::Connection> clients;
    sendToClientsThatDoNotRead(target, testsupport::buildRequest("GET", "/api/customers.csv"), clients);
    if (::testing::Test::HasFatalFailure()) return;
    auto whole = clients.back().readResponse();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("Transfer-Encoding"), "chunked");
    EXPECT_GT(whole->body.size(), kPageRecords * 50);
}

const Attack kAttacks[] = {
    {"MalformedRequestLine", malformedRequestLine, 64 * kMiB},
    {"WorkbookSharedStringAmplification", workbookSharedStringAmplification, 256 * kMiB},
    {"WorkbookLongestTextRepeated", workbookLongestTextRepeated, 256 * kMiB},
    {"XmlNamespaceBomb", xmlNamespaceBomb, 256 * kMiB},
    {"LargeUploadSpooledOnce", largeUploadSpooledOnce, 64 * kMiB},
    {"ChunkExtensionFlood", chunkExtensionFlood, 32 * kMiB},
    {"TrailerFlood", trailerFlood, 32 * kMiB},
    {"RangeBomb", rangeBomb, 32 * kMiB},
    {"HugePageToClientsThatDoNotRead", hugePageToClientsThatDoNotRead, 64 * kMiB, importManyRecords},
    {"StalledExportReaders", stalledExportReaders, 64 * kMiB, importManyRecords},
};

// Each attack meets a service of its own, so its peak is its alone.
class Hostile : public ::testing::TestWithParam<Attack> {
protected:
    void SetUp() override {
        if (systemtest::portInUse()) return;
        service_ = std::make_unique<systemtest::ServiceProcess>(dir_.path());
        if (!service_->waitReady()) service_.reset();
    }

    testsupport::TempDir dir_;
    std::unique_ptr<systemtest::ServiceProcess> service_;
};

TEST_P(Hostile, AnsweredWithinItsMemoryAndServiceGoesOn) {
    if (!service_) GTEST_SKIP() << "the service could not be started on port 8080";
    const Attack& attack = GetParam();
    const pid_t pid = service_->pid();
    Target target;
    target.pid = pid;
    target.dir = dir_.path();
    if (attack.prepare) {
        attack.prepare(target);
        if (HasFatalFailure()) return;
    }
    if (!resetPeak(pid)) GTEST_SKIP() << "this kernel cannot reset a process's peak memory";

    attack.run(target);

    auto peak = peakResident(pid);
    ASSERT_TRUE(peak) << "the service is gone";
    if (kBoundsChecked) {
        EXPECT_LE(*peak, attack.peakBound) << attack.name << ": peak " << *peak / kMiB << " MiB";
    }
    std::printf("[ hostile  ] %s: peak %zu MiB\n", attack.name, *peak / kMiB);

    auto normal = testsupport::roundTrip(systemtest::kPort, testsupport::buildRequest("GET", "/api/customers"));
    ASSERT_TRUE(normal) << "no answer after " << attack.name;
    EXPECT_EQ(normal->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Attacks, Hostile, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
