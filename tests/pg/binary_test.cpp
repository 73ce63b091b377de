// The real binary: its arguments, `migrate`, and several instances on one
// database. Each instance listens on a free port of its own (never 8080).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "models/customer_json.h"
#include "pg_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace {

// A port nothing listens on right now.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Exit {
    int status = -1;
    std::string out, err;
};

// Runs the binary in dir with args to its end.
Exit runBinary(const testsupport::TempDir& dir, const std::vector<std::string>& args) {
    const std::string outPath = dir / "run.out", errPath = dir / "run.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
        ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(CS_SERVER_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(CS_SERVER_BINARY, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::readFile(outPath), testsupport::readFile(errPath)};
}

// The binary serving from dir on its own port until the object goes.
class Instance {
public:
    Instance(const testsupport::TempDir& dir, std::vector<std::string> args) : port(freePort()) {
        args.push_back("--listen");
        args.push_back("127.0.0.1:" + std::to_string(port));
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
            ::dup2(::open((dir / ("instance-" + std::to_string(port) + ".err")).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0644),
                   STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(CS_SERVER_BINARY)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(CS_SERVER_BINARY, argv.data());
            ::_exit(127);
        }
        // A generous bound, only to fail instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = testsupport::roundTrip(port, testsupport::buildRequest("OPTIONS", "/"));
            if (reply && reply->status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the instance on port " << port << " did not start";
    }
    ~Instance() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    testsupport::Response send(const std::string& method, const std::string& target,
                               std::optional<std::string> body = std::nullopt) {
        auto reply = testsupport::roundTrip(
            port, testsupport::buildRequest(method, target, {}, body ? std::optional<std::string_view>(*body) : std::nullopt));
        EXPECT_TRUE(reply) << method << " " << target;
        return reply.value_or(testsupport::Response{});
    }

    const std::uint16_t port;

private:
    pid_t pid_ = -1;
};

TEST(Arguments, UnknownOnesGetTheUsageAndStatus2) {
    testsupport::TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                                 std::vector<std::string>{"--listen", "nonsense"},
                                                 std::vector<std::string>{"migrate", "--from", "x.json"}}) {
        Exit e = runBinary(dir, args);
        EXPECT_EQ(e.status, 2) << args[0];
        EXPECT_NE(e.err.find("usage: customer-service"), std::string::npos) << e.err;
        EXPECT_TRUE(e.out.empty());
    }
}

TEST(Migrate, FileToDatabaseListsByteForByteAsTheFileDoesAndCopiesOnce) {
    CS_REQUIRE_POSTGRES();
    const std::string database = testsupport::PostgresServer::shared().freshDatabase();
    testsupport::TempDir dir;
    // A file written by hand: odd layout, duplicates, escapes, offsets.
    testsupport::writeFile(dir / "data/customers.json",
                           R"([ {"id":"b","createdAt":"2024-01-02T03:04:05.120000+02:00","customerName":"Zoë \u003c\t",)"
                           R"("intendedProduct":"p","reporter":"r"},)"
                           "\n{\"id\":\"a\",\"createdAt\":\"2024-01-01T00:00:00Z\",\"customerName\":\"x\"},"
                           "{\"id\":\"a\",\"createdAt\":\"2024-01-01T00:00:00Z\",\"customerName\":\"x\"},"
                           "{\"id\":\"a\",\"createdAt\":\"2023-05-05T05:05:05-00:00\",\"module\":\"\\\\\\n\"}]");
    Exit first = runBinary(dir, {"migrate", "--from", "data/customers.json", "--database", database});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Copied 4 of 4 records\n");
    Exit second = runBinary(dir, {"migrate", "--from=data/customers.json", "--database=" + database});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Copied 0 of 4 records\n");
    Exit missing = runBinary(dir, {"migrate", "--from", "nothing.json", "--database", database});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nothing.json"), std::string::npos) << missing.err;

    Instance fromFile(dir, {});
    Instance fromDatabase(dir, {"--database", database});
    for (const std::string target : {"/api/customers?pageSize=10", "/api/customers?page=2&pageSize=3",
                                     "/api/customers/a", "/api/customers/b"}) {
        EXPECT_EQ(fromFile.send("GET", target).body, fromDatabase.send("GET", target).body) << target;
    }
}

TEST(TwoInstances, SeeEachOthersChangesAtOnceAndLoseNothing) {
    CS_REQUIRE_POSTGRES();
    const std::string database = testsupport::PostgresServer::shared().freshDatabase();
    testsupport::TempDir dir;
    Instance one(dir, {"--database", database});
    Instance two(dir, {"--database", database});

    // Read after write, across instances.
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        auto created = (i % 2 ? one : two).send("POST", "/api/customers", R"({"customerName":"c)" + std::to_string(i) + "\"}");
        ASSERT_EQ(created.status, 201);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(created.body, m, std::regex(R"re("id":"([0-9a-f]{32})")re")));
        ids.push_back(m[1]);
        EXPECT_EQ((i % 2 ? two : one).send("GET", "/api/customers/" + ids.back()).status, 200);
    }

    // Parallel creations and updates of different fields from both.
    constexpr int kEach = 20;
    auto work = [&](Instance& instance, const std::string& field) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(instance.send("POST", "/api/customers", R"({"customerName":")" + field + "\"}").status, 201);
            EXPECT_EQ(instance.send("PUT", "/api/customers/" + ids[0], "{\"" + field + "\":\"" + std::to_string(i) + "\"}")
                          .status,
                      200);
        }
    };
    std::thread a(work, std::ref(one), "version");
    std::thread b(work, std::ref(two), "module");
    a.join();
    b.join();
    auto record = one.send("GET", "/api/customers/" + ids[0]).body;
    EXPECT_NE(record.find("\"version\":\"" + std::to_string(kEach - 1) + "\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"module\":\"" + std::to_string(kEach - 1) + "\""), std::string::npos) << record;
    auto list = two.send("GET", "/api/customers?pageSize=1").body;
    EXPECT_NE(list.find("\"total\":" + std::to_string(10 + 2 * kEach)), std::string::npos) << list;
}

}  // namespace
