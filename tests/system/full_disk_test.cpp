// The service on a small file system that fills up: creations are answered
// 500 with the file system's message, the old data stays whole and no
// temporary file is left behind.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "models/customer_json.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "system/service_process.h"

namespace fs = std::filesystem;

namespace {

// A size-limited tmpfs mounted on a fresh directory, unmounted at the end.
class SmallFileSystem {
public:
    // Never fails outright: without root or when the mount is refused, mounted_ stays false and
    // reason_ says why, so a test must check mounted() before using path().
    SmallFileSystem() {
        if (::geteuid() != 0) {
            reason_ = "mounting a small file system needs root";
            return;
        }
        // The limit covers everything under the directory, so the service's stderr.log shares the
        // 256 KiB with its data.
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
            reason_ = std::string("this machine does not allow mounting a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem() {
        // Runs before dir_ is destroyed, so the directory is no longer a mount point by then.
        // MNT_DETACH detaches it even while something still holds a file open there.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const fs::path& path() const { return dir_.path(); }

private:
    testsupport::TempDir dir_;
    bool mounted_ = false;
    std::string reason_;
};

TEST(ServiceFullDisk, CreationsFailWithTheMessageAndTheOldDataStaysWhole) {
    // Another process on the port would answer the requests in place of the service started here.
    if (systemtest::portInUse()) GTEST_SKIP() << "port 8080 is in use on this machine";
    // Declared outside the block that holds the service, so the process is killed before the file
    // system under it is unmounted.
    SmallFileSystem small;
    if (!small.mounted()) GTEST_SKIP() << small.reason();
    const std::string dataFile = (small.path() / "data/customers.json").string();
    {
        systemtest::ServiceProcess service(small.path());
        ASSERT_TRUE(service.waitReady());

        // 200 names of 4000 bytes make 800,000 bytes against a limit of 262,144, so the disk must
        // fill before the loop runs out.
        const std::string filler(4000, 'x');
        std::vector<std::string> acked;
        std::optional<testsupport::Response> refused;
        for (int n = 0; n < 200 && !refused; ++n) {
            // The number in front keeps the names distinct, which lets the stored records be
            // matched one by one with the acknowledged ones.
            const std::string name = "n" + std::to_string(n) + filler;
            auto reply = testsupport::roundTrip(
                systemtest::kPort,
                testsupport::buildRequest("POST", "/api/customers", {{"Content-Type", "application/json"}},
                                          "{\"customerName\":\"" + name + "\"}"));
            ASSERT_TRUE(reply);
            if (reply->status == 201) {
                acked.push_back(name);
            } else {
                // Any status but 201 ends the loop; whether it was the right refusal is checked
                // afterwards.
                refused = reply;
            }
        }
        ASSERT_TRUE(refused) << "the file system never filled up";
        EXPECT_EQ(refused->status, 500) << refused->raw;
        // The path is relative because the service runs with the small file system as its working
        // directory.
        EXPECT_EQ(refused->body, "write ./data/customers.json: no space left on device\n");
        ASSERT_FALSE(acked.empty());

        // The old file is whole and holds exactly what was answered 201.
        auto stored = models::decodeCustomerFile(testsupport::readFile(dataFile));
        ASSERT_TRUE(stored) << stored.error().message;
        // Has to stop the test on a mismatch, since the loop below indexes stored by positions in
        // acked.
        ASSERT_EQ(stored->size(), acked.size());
        for (std::size_t i = 0; i < acked.size(); ++i) EXPECT_EQ((*stored)[i].CustomerName, acked[i]);
        std::vector<std::string> entries;
        for (const auto& e : fs::directory_iterator(small.path() / "data")) entries.push_back(e.path().filename());
        // With a single expected entry the unspecified order of directory iteration does not
        // matter, and a leftover temporary file would show as a second one.
        EXPECT_EQ(entries, std::vector<std::string>{"customers.json"});

        // The service goes on answering from the data it has.
        auto list = testsupport::roundTrip(systemtest::kPort, testsupport::buildRequest("GET", "/api/customers"));
        ASSERT_TRUE(list);
        EXPECT_EQ(list->status, 200);
        EXPECT_NE(list->body.find("\"total\":" + std::to_string(acked.size())), std::string::npos);
    }
}

// Clients that create side by side share saves, which swap files and write
// over the old ones; filling the disk that way fails the same, and once the
// saves stop nothing is left beside the data file.
TEST(ServiceFullDisk, ParallelCreationsFailTheSameAndLeaveNothingBeside) {
    if (systemtest::portInUse()) GTEST_SKIP() << "port 8080 is in use on this machine";
    SmallFileSystem small;
    if (!small.mounted()) GTEST_SKIP() << small.reason();
    const fs::path dataDir = small.path() / "data";
    {
        systemtest::ServiceProcess service(small.path());
        ASSERT_TRUE(service.waitReady());

        constexpr int kClients = 8;
        // Eight clients with up to 200 names of 1500 bytes could write 2,400,000 bytes, again far
        // over the limit.
        const std::string filler(1500, 'x');
        // Guards acked and unexpected. It is taken only after the reply has arrived, so the
        // requests themselves still overlap.
        std::mutex m;
        // A set, because the order in which parallel creations reach the file is not known; client
        // and counter together make each name unique.
        std::set<std::string> acked;
        std::vector<std::string> unexpected;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // c is copied because the loop changes it; the rest is captured by reference and
            // outlives the threads, which are joined below.
            clients.emplace_back([&, c] {
                for (int n = 0; n < 200; ++n) {
                    const std::string name = "c" + std::to_string(c) + "n" + std::to_string(n) + filler;
                    auto reply = testsupport::roundTrip(
                        systemtest::kPort,
                        testsupport::buildRequest("POST", "/api/customers", {{"Content-Type", "application/json"}},
                                                  "{\"customerName\":\"" + name + "\"}"));
                    std::lock_guard<std::mutex> lock(m);
                    if (reply && reply->status == 201) {
                        acked.insert(name);
                    } else {
                        if (!reply || reply->status != 500 ||
                            reply->body != "write ./data/customers.json: no space left on device\n") {
                            unexpected.push_back(reply ? reply->raw : "no reply");
                        }
                        // A client stops at its first reply other than 201, whether expected or
                        // not.
                        return;
                    }
                }
            });
        }
        // After the joins the main thread can read both collections without the lock.
        for (auto& t : clients) t.join();
        EXPECT_EQ(unexpected, std::vector<std::string>{});
        ASSERT_FALSE(acked.empty());

        auto stored = models::decodeCustomerFile(testsupport::readFile((dataDir / "customers.json").string()));
        ASSERT_TRUE(stored) << stored.error().message;
        std::set<std::string> names;
        for (const auto& c : *stored) names.insert(c.CustomerName);
        // Fails both ways: on an acknowledged name missing from the file and on a stored name that
        // was never acknowledged.
        EXPECT_EQ(names, acked);

        // Waits (with a generous bound, only to fail instead of hanging).
        auto onlyTheFile = [&] {
            std::vector<std::string> entries;
            for (const auto& e : fs::directory_iterator(dataDir)) entries.push_back(e.path().filename());
            return entries == std::vector<std::string>{"customers.json"};
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!onlyTheFile() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Looks once more, so running into the deadline fails here only if something is still
        // left.
        EXPECT_TRUE(onlyTheFile());
    }
}

}  // namespace
