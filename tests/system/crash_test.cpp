// The real service killed (SIGKILL) at a random moment while clients create
// and update records: the data file always parses and holds every change
// that was answered as done.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "models/customer_json.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "system/service_process.h"

namespace {

constexpr int kClients = 6;
constexpr int kRounds = 10;

// What one client asked for and what was answered as done.
struct ClientLog {
    // Acknowledged names are a subset of the sent ones. The difference is at most the one request
    // in flight at the kill, which may or may not have reached the file.
    std::set<std::string> createdAcked;  // names answered 201
    std::set<std::string> createdSent;
    // Starts at -1 to agree with the version "-1" in the seeded record, so the final range check
    // also holds for a client that never got to an update.
    int updateAcked = -1;  // highest version answered 200 for its seeded record
    int updateSent = -1;
};

std::string seededId(int client) { return "seed" + std::to_string(client); }

// Sends one request at a time on one connection, creating on even n and updating on odd n: client
// 3 posts c3-0, then puts version 1 to seed3, then posts c3-2. It ends when the connection fails
// or an unexpected status comes back.
void runClient(int client, ClientLog& log, std::atomic<int>& acked) {
    testsupport::Connection conn(systemtest::kPort);
    for (int n = 0; conn.ok(); ++n) {
        std::string request;
        std::string name;
        if (n % 2 == 0) {
            name = "c" + std::to_string(client) + "-" + std::to_string(n);
            request = testsupport::buildRequest("POST", "/api/customers", {{"Content-Type", "application/json"}},
                                                "{\"customerName\":\"" + name + "\",\"intendedProduct\":\"p\"}");
            // Noted before sending, since the service may store the change and die before it
            // answers.
            log.createdSent.insert(name);
        } else {
            request = testsupport::buildRequest("PUT", "/api/customers/" + seededId(client),
                                                {{"Content-Type", "application/json"}},
                                                "{\"version\":\"" + std::to_string(n) + "\"}");
            log.updateSent = n;
        }
        if (!conn.send(request)) return;
        auto reply = conn.readResponse();
        if (!reply) return;  // the service is gone
        if (n % 2 == 0) {
            if (reply->status != 201) return;
            log.createdAcked.insert(name);
        } else {
            if (reply->status != 200) return;
            log.updateAcked = n;
        }
        // Counted after the reply was checked, so the main thread waits on changes that were
        // really answered.
        ++acked;
    }
}

TEST(ServiceCrash, KilledAtRandomTheFileHoldsEveryAnsweredChange) {
    if (systemtest::portInUse()) GTEST_SKIP() << "port 8080 is in use on this machine";
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::TempDir dir;
        std::vector<models::Customer> seed;
        for (int c = 0; c < kClients; ++c) {
            models::Customer s;
            s.ID = seededId(c);
            s.CreatedAt = util::Time{1700000000, 0, 0};
            s.CustomerName = "seeded " + std::to_string(c);
            s.Version = "-1";
            seed.push_back(s);
        }
        // Has to be on disk before the service starts, because the clients update these records
        // from their first PUT on.
        testsupport::writeFile(dir / "data/customers.json", models::encodeCustomerFile(seed).value());

        systemtest::ServiceProcess service(dir.path());
        ASSERT_TRUE(service.waitReady());
        // Sized once and not resized, so the references given to the threads stay valid. Each
        // client writes only its own log, and the main thread reads them after the joins, so no
        // lock is needed.
        std::vector<ClientLog> logs(kClients);
        std::atomic<int> acked{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) clients.emplace_back(runClient, c, std::ref(logs[c]), std::ref(acked));

        // Some changes first, then a random moment.
        const int before = std::uniform_int_distribution<int>(5, 60)(random);
        // The time limit keeps the round from hanging if the clients stop early; the ASSERT_GT
        // below then fails a round without a single answered change.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (acked.load() < before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Up to 200 ms more, in microsecond steps, so that the kill can fall at different points
        // of a request or a file write.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200000)(random)));
        service.kill();
        // The clients are not told to stop: the kill breaks their connections, which ends their
        // loops.
        for (auto& t : clients) t.join();
        ASSERT_GT(acked.load(), 0);

        const std::string bytes = testsupport::readFile(dir / "data/customers.json");
        auto stored = models::decodeCustomerFile(bytes);
        ASSERT_TRUE(stored) << stored.error().message;
        std::map<std::string, int> names;
        std::map<std::string, std::string> versions;
        for (const auto& c : *stored) {
            ++names[c.CustomerName];
            if (c.ID.starts_with("seed")) versions[c.ID] = c.Version;
        }
        for (int c = 0; c < kClients; ++c) {
            // An answered create must be there exactly once. One that was only sent may be
            // missing, but must not appear twice.
            for (const auto& name : logs[c].createdAcked) EXPECT_EQ(names[name], 1) << name;
            for (const auto& name : logs[c].createdSent) EXPECT_LE(names[name], 1) << name;
            ASSERT_TRUE(versions.count(seededId(c)));
            // Versions only rise, so the stored one lies between the last answered and the last
            // sent. With 7 answered and 9 in flight, 7 and 9 both pass, while 5 would be a lost
            // change.
            const int version = std::stoi(versions[seededId(c)]);
            EXPECT_GE(version, logs[c].updateAcked) << seededId(c);
            EXPECT_LE(version, logs[c].updateSent) << seededId(c);
        }
    }
}

}  // namespace
