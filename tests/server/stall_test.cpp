// Clients that never finish their request hold only their own connections:
// with thousands of them open, every kind of request from a normal client is
// still answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/server.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

// Two crowds of 1000 connections each are held open against a server with 2 I/O threads and 8
// workers. One crowd stops partway through a body, the other feeds its request head a byte at a
// time from a separate thread. Meanwhile the main thread runs a fixed sequence of ordinary
// requests and finally checks the stored total. The crowds stay alive until the end because their
// vectors own the connections.
constexpr int kStalledBodies = 1000;
constexpr int kSlowHeads = 1000;
const std::string kBoundary = "stallBoundary";

// The body-reading requests, each cut off after 3 of its 10 bytes.
std::string stalledRequest(int i) {
    // Counting from 0 to 999 gives 334 creates, 333 updates and 333 imports, so all three
    // body-reading routes are held up together.
    switch (i % 3) {
        case 0:
            return "POST /api/customers HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"c";
        case 1:
            return "PUT /api/customers/id01 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"c";
        default:
            return "POST /api/customers/import HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                   kBoundary + "\r\nContent-Length: 10\r\n\r\n--s";
    }
}

class StalledClients : public ServiceTest {
protected:
    // Client and server share this process, so 2000 connections need about 4000 descriptors. The
    // limit has to be raised before the test body opens them.
    StalledClients() { EXPECT_TRUE(http::raiseOpenFileLimit()); }
};

TEST_F(StalledClients, NormalRequestsAreAnsweredWhileThousandsStall) {
    seed(3);
    testsupport::writeFile(config.staticDir + "/app.js", "console.log(1);\n");

    std::vector<testsupport::Connection> stalled;
    stalled.reserve(kStalledBodies);
    for (int i = 0; i < kStalledBodies; ++i) {
        stalled.emplace_back(server.port());
        ASSERT_TRUE(stalled.back().ok()) << i;
        ASSERT_TRUE(stalled.back().send(stalledRequest(i))) << i;
    }
    std::vector<testsupport::Connection> slow;
    slow.reserve(kSlowHeads);
    for (int i = 0; i < kSlowHeads; ++i) {
        slow.emplace_back(server.port());
        ASSERT_TRUE(slow.back().ok()) << i;
    }
    // One byte per second on each slow connection, never a whole head.
    const std::string head = "GET /api/customers HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::atomic<bool> done{false};
    // Use only EXPECT checks until the join: an ASSERT would return early and destroy a running
    // thread, which terminates the program.
    std::thread trickle([&] {
        for (std::size_t at = 0; !done; ++at) {
            // The head text is 46 bytes long; from the 47th round on, the header value just grows
            // with "a" and no line end follows.
            char byte = at < head.size() ? head[at] : 'a';
            for (auto& c : slow) c.send(std::string_view(&byte, 1));
            // The second is slept in 10 ms slices so that setting done ends the thread promptly.
            for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    const std::string csv = "name,product\nAcme,Rockets\n";
    const std::string form = "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\n" + csv +
                             "\r\n--" + kBoundary + "--\r\n";
    struct Step {
        std::string method, target;
        std::optional<std::string> body;
        Headers headers;
        int status;
    };
    const Step steps[] = {
        {"GET", "/api/customers", {}, {}, 200},
        {"GET", "/api/customers/id01", {}, {}, 200},
        {"POST", "/api/customers", R"({"customerName":"New","intendedProduct":"P"})", {}, 201},
        {"PUT", "/api/customers/id02", R"({"customerName":"Changed"})", {}, 200},
        {"DELETE", "/api/customers/id03", {}, {}, 200},
        {"POST", "/api/customers/import", form, {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}, 200},
        {"GET", "/static/app.js", {}, {}, 200},
        {"OPTIONS", "/api/customers", {}, {}, 200},
    };
    // Each reply is awaited with the client's safety time-out: a hang fails.
    for (const Step& s : steps) {
        auto r = send(s.method, s.target, s.body, s.headers);
        EXPECT_EQ(r.status, s.status) << s.method << " " << s.target << "\n" << r.raw;
    }
    // Three seeded records plus one created, minus one deleted, plus one CSV row imported make 4.
    EXPECT_NE(send("GET", "/api/customers").body.find("\"total\":4,"), std::string::npos);

    done = true;
    trickle.join();
}

}  // namespace
}  // namespace servicetest
