// The real service stopped with SIGTERM or SIGINT: it stops accepting,
// answers what it has begun, finishes its saves, leaves nothing but the data
// file beside it and exits with status 0, within its bound however its
// clients behave.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/customer_json.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "system/service_process.h"

namespace {

using namespace std::chrono_literals;

// Only to fail instead of hanging: a stop takes at most about 11 s.
constexpr auto kExitDeadline = 60s;

// A directory that cannot be opened sets ec and gives an empty list instead of throwing, so the
// caller's comparison simply fails. The iteration order is unspecified, which does no harm while
// callers compare against a single name.
std::vector<std::string> filesInDataDirectory(const testsupport::TempDir& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "data", ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::string serviceLog(const testsupport::TempDir& dir) { return testsupport::readFile(dir / "stderr.log"); }

// The argument is the raw wait status, not an exit code, so it is taken apart with the wait
// macros: WEXITSTATUS means something only once WIFEXITED holds. A failed ASSERT returns from this
// helper alone, and the calling test goes on to its later checks.
void expectExitZero(const std::optional<int>& status) {
    ASSERT_TRUE(status) << "the service did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The name is pasted into the JSON without escaping, so it must hold no quote, backslash or
// control character. The callers use letters, digits and hyphens.
std::string createRequest(const std::string& name) {
    return testsupport::buildRequest("POST", "/api/customers", {{"Content-Type", "application/json"}},
                                     "{\"customerName\":\"" + name + "\",\"intendedProduct\":\"p\"}");
}

struct IdleStop {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    int signal;
    const char* signalName;
    bool keepAliveConnectionOpen;
};

const IdleStop kIdleStops[] = {
    {"Sigterm", SIGTERM, "SIGTERM", false},
    {"Sigint", SIGINT, "SIGINT", false},
    {"SigtermWithAnIdleKeepAliveConnection", SIGTERM, "SIGTERM", true},
};

class ServiceStopIdle : public ::testing::TestWithParam<IdleStop> {};

TEST_P(ServiceStopIdle, ExitsZeroAtOnce) {
    if (systemtest::portInUse()) GTEST_SKIP() << "port 8080 is in use on this machine";
    const IdleStop& stop = GetParam();
    testsupport::TempDir dir;
    systemtest::ServiceProcess service(dir.path());
    ASSERT_TRUE(service.waitReady());
    // Declared outside the if so that the connection stays open across the signal and can be asked
    // afterwards whether the service closed it.
    std::optional<testsupport::Connection> idle;
    if (stop.keepAliveConnectionOpen) {
        idle.emplace(systemtest::kPort);
        ASSERT_TRUE(idle->send(createRequest("kept")));
        // Reading the whole reply is what makes the connection idle: no request is in progress on
        // it when the signal arrives. The creation also makes the service write its data file,
        // which the last check looks for.
        auto reply = idle->readResponse();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 201);
    }

    ASSERT_TRUE(service.signal(stop.signal));
    expectExitZero(service.waitExit(kExitDeadline));
    if (idle) {
        EXPECT_TRUE(idle->closedByPeer());
    }

    const std::string log = serviceLog(dir);
    // The signal's name is part of the expected line, so the SIGINT case fails if the service
    // reports SIGTERM.
    EXPECT_NE(log.find(std::string(" Server stopping on ") + stop.signalName + ": finishing the requests in progress\n"),
              std::string::npos)
        << log;
    // Nothing was busy: no connection waited out the grace time.
    EXPECT_NE(log.find(" Server stopped\n"), std::string::npos) << log;
    // Only this case has created a record, so only here must the data file exist, with nothing
    // beside it.
    if (stop.keepAliveConnectionOpen) {
        EXPECT_EQ(filesInDataDirectory(dir), std::vector<std::string>{"customers.json"});
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceStopIdle, ::testing::ValuesIn(kIdleStops),
                         [](const ::testing::TestParamInfo<IdleStop>& info) { return std::string(info.param.name); });

// Creates records until the service goes away; some clients keep one
// connection, the others open one per request.
void createUntilGone(int client, bool keepConnection, std::set<std::string>& acked, std::atomic<int>& total) {
    // Empty at the start and after each reset, which makes the next turn of the loop connect
    // again.
    std::optional<testsupport::Connection> conn;
    for (int n = 0;; ++n) {
        if (!conn || !keepConnection) {
            conn.emplace(systemtest::kPort);
            // The only way out of the loop: a lost reply leads to another attempt, so the thread
            // ends when a connection can no longer be made.
            if (!conn->ok()) return;  // no longer accepting
        }
        // n also advances after a failed attempt, so no name is sent twice, and client and number
        // together keep the threads apart, as in c3-17. The check that a name is stored exactly
        // once rests on this.
        const std::string name = "c" + std::to_string(client) + "-" + std::to_string(n);
        std::optional<testsupport::Response> reply;
        if (conn->send(createRequest(name))) reply = conn->readResponse();
        // Without a reply the record may or may not have been stored, so the name is not noted as
        // acknowledged.
        if (!reply) {
            conn.reset();  // closed between requests: try a new connection
            continue;
        }
        // The set belongs to this thread alone and is read by the test after the join, so it needs
        // no lock; total is shared by all the clients and therefore atomic.
        if (reply->status == 201) {
            acked.insert(name);
            ++total;
        }
        if (reply->header("Connection").value_or("") == "close") conn.reset();
    }
}

TEST(ServiceStop, UnderParallelCreationsEveryAnsweredCreationIsKept) {
    if (systemtest::portInUse()) GTEST_SKIP() << "port 8080 is in use on this machine";
    constexpr int kClients = 8;
    constexpr int kRounds = 3;
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::TempDir dir;
        systemtest::ServiceProcess service(dir.path());
        ASSERT_TRUE(service.waitReady());

        // Sized before the threads start and not resized after, since each thread holds a
        // reference to its own element.
        std::vector<std::set<std::string>> acked(kClients);
        std::atomic<int> total{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // Even-numbered clients keep their connection, odd-numbered ones open one per request.
            // std::ref is needed because std::thread would otherwise copy its arguments.
            clients.emplace_back(createUntilGone, c, c % 2 == 0, std::ref(acked[c]), std::ref(total));
        }
        // The stop comes after a random number of acknowledged creations, 20 to 80 inclusive, so
        // that each round can interrupt the service at a different point.
        const int before = std::uniform_int_distribution<int>(20, 80)(random);
        const auto loadDeadline = std::chrono::steady_clock::now() + 30s;
        while (total.load() < before && std::chrono::steady_clock::now() < loadDeadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(service.signal(SIGTERM));
        const auto status = service.waitExit(kExitDeadline);
        if (!status) service.kill();  // the clients end only once it is gone
        // The join comes before the sets are read, since the clients write to them until they end.
        for (auto& t : clients) t.join();
        expectExitZero(status);
        // With no acknowledged creation the loop over the names below would check nothing and
        // pass.
        ASSERT_GT(total.load(), 0);

        auto stored = models::decodeCustomerFile(testsupport::readFile(dir / "data/customers.json"));
        ASSERT_TRUE(stored) << stored.error().message;
        std::map<std::string, int> names;
        // Counting shows both kinds of error: operator[] gives 0 for an acknowledged name that was
        // lost, and a record stored twice gives 2. Stored names nobody acknowledged are accepted,
        // because a reply can be lost after the save.
        for (const auto& c : *stored) ++names[c.CustomerName];
        for (const auto& clientAcked : acked) {
            for (const auto& name : clientAcked) EXPECT_EQ(names[name], 1) << name;
        }
        EXPECT_EQ(filesInDataDirectory(dir), std::vector<std::string>{"customers.json"});
        const std::string log = serviceLog(dir);
        EXPECT_NE(log.find(" Server stopped\n"), std::string::npos) << log;
    }
}

TEST(ServiceStop, ClientStuckMidRequestHoldsTheStopOnlyUntilTheBound) {
    if (systemtest::portInUse()) GTEST_SKIP() << "port 8080 is in use on this machine";
    testsupport::TempDir dir;
    systemtest::ServiceProcess service(dir.path());
    ASSERT_TRUE(service.waitReady());
    auto created = testsupport::roundTrip(systemtest::kPort, createRequest("before"));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201);

    // Head sent and taken in (the service asks for the body), body begun, never finished.
    testsupport::Connection stuck(systemtest::kPort);
    ASSERT_TRUE(stuck.send("POST /api/customers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n"));
    auto goAhead = stuck.readResponse();
    ASSERT_TRUE(goAhead);
    ASSERT_EQ(goAhead->status, 100);
    // These are 22 of the 100 bytes announced, so the service is left waiting for 78 more that do
    // not come.
    ASSERT_TRUE(stuck.send("{\"customerName\":\"never"));

    ASSERT_TRUE(service.signal(SIGTERM));
    expectExitZero(service.waitExit(kExitDeadline));
    EXPECT_TRUE(stuck.closedByPeer());

    const std::string log = serviceLog(dir);
    // The message tells a cut connection from a clean stop: the other tests look for \"Server
    // stopped\" followed directly by the line's end, which this line would not match.
    EXPECT_NE(log.find(" Server stopped; 1 connection still busy after 10s was cut\n"), std::string::npos) << log;
    auto stored = models::decodeCustomerFile(testsupport::readFile(dir / "data/customers.json"));
    ASSERT_TRUE(stored) << stored.error().message;
    // The record answered before the stop is kept, and the unfinished request has left no record.
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].CustomerName, "before");
    EXPECT_EQ(filesInDataDirectory(dir), std::vector<std::string>{"customers.json"});
}

}  // namespace
