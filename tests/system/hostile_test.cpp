// The real service under hostile input: each attack gets its clear reply,
// the service's peak memory during the attack stays under the attack's
// bound, and a normal request is answered afterwards.
//
// One service runs all attacks; before each, its peak resident size is
// reset (/proc/<pid>/clear_refs), so VmHWM afterwards is that attack's peak.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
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
#include "system/service_process.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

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

// What an attack sees: the port of the running service and its working
// directory.
struct Target {
    std::uint16_t port = systemtest::kPort;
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

// Many clients ask for every record on one page and never read the reply:
// each holds the records by reference, not a copy of its own.
void hugePageToClientsThatDoNotRead(const Target& target) {
    constexpr int kClients = 64;
    const std::string request = testsupport::buildRequest("GET", "/api/customers?pageSize=100000");
    std::vector<testsupport::Connection> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(target.port);
        ASSERT_TRUE(clients.back().ok());
        ASSERT_TRUE(clients.back().send(request));
    }
    // The reply has begun to arrive once its handler is done; none is read.
    for (auto& c : clients) {
        pollfd p{c.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1) << "no reply begun";
    }
    auto whole = clients.front().readResponse();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_GT(whole->body.size(), kPageRecords * 200);
}

// Empties the store again, as another program would, so that the records
// do not weigh on the attacks after this one.
void emptyTheStore(const Target& target) {
    const auto data = target.dir / "data" / "customers.json";
    const auto fresh = target.dir / "data" / "emptied.json";
    {
        std::ofstream file(fresh, std::ios::binary);
        file << "[]";
        ASSERT_TRUE(file.flush());
    }
    std::filesystem::rename(fresh, data);
    auto reply = testsupport::roundTrip(target.port, testsupport::buildRequest("GET", "/api/customers"));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->body.find("\"total\":0"), std::string::npos) << reply->body;
}

void hugePageToClientsThatDoNotReadThenEmpty(const Target& target) {
    hugePageToClientsThatDoNotRead(target);
    emptyTheStore(target);
}

const Attack kAttacks[] = {
    {"MalformedRequestLine", malformedRequestLine, 64 * kMiB},
    {"ChunkExtensionFlood", chunkExtensionFlood, 32 * kMiB},
    {"TrailerFlood", trailerFlood, 32 * kMiB},
    {"RangeBomb", rangeBomb, 32 * kMiB},
    {"HugePageToClientsThatDoNotRead", hugePageToClientsThatDoNotReadThenEmpty, 64 * kMiB, importManyRecords},
};

class Hostile : public ::testing::TestWithParam<Attack> {
protected:
    static void SetUpTestSuite() {
        if (systemtest::portInUse()) return;
        dir_ = std::make_unique<testsupport::TempDir>();
        service_ = std::make_unique<systemtest::ServiceProcess>(dir_->path());
        if (!service_->waitReady()) service_.reset();
    }
    static void TearDownTestSuite() {
        service_.reset();
        dir_.reset();
    }

    static inline std::unique_ptr<testsupport::TempDir> dir_;
    static inline std::unique_ptr<systemtest::ServiceProcess> service_;
};

TEST_P(Hostile, AnsweredWithinItsMemoryAndServiceGoesOn) {
    if (!service_) GTEST_SKIP() << "the service could not be started on port 8080";
    const Attack& attack = GetParam();
    const pid_t pid = service_->pid();
    Target target;
    target.dir = dir_->path();
    if (attack.prepare) {
        attack.prepare(target);
        if (HasFatalFailure()) return;
    }
    if (!resetPeak(pid)) GTEST_SKIP() << "this kernel cannot reset a process's peak memory";

    attack.run(target);

    auto peak = peakResident(pid);
    ASSERT_TRUE(peak) << "the service is gone";
    EXPECT_LE(*peak, attack.peakBound) << attack.name << ": peak " << *peak / kMiB << " MiB";
    std::printf("[ hostile  ] %s: peak %zu MiB\n", attack.name, *peak / kMiB);

    auto normal = testsupport::roundTrip(systemtest::kPort, testsupport::buildRequest("GET", "/api/customers"));
    ASSERT_TRUE(normal) << "no answer after " << attack.name;
    EXPECT_EQ(normal->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Attacks, Hostile, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
