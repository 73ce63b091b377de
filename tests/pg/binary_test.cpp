// The real binary: its arguments, `migrate`, and several instances on one
// database. Each instance listens on a free port of its own (never 8080).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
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
    // Zero-initialising leaves sin_port at 0, which makes bind pick a free port. getsockname then
    // writes the chosen one back into addr, in network byte order, and closing the socket releases
    // the port for the binary to bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Result of one finished run. The status stays -1 when the process was ended by a signal instead
// of exiting; out and err hold what it wrote to the two streams.
struct Exit {
    int status = -1;
    std::string out, err;
};

// Runs the binary in dir with args to its end.
Exit runBinary(const testsupport::TempDir& dir, const std::vector<std::string>& args) {
    // Output goes to files instead of pipes, so the child cannot block on a full pipe while the
    // parent sits in waitpid. O_TRUNC empties them on each run, so a second run in the same dir
    // does not show the output of the first.
    const std::string outPath = dir / "run.out", errPath = dir / "run.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child changes into dir so that relative arguments such as data/customers.json are
        // looked up there. It leaves through _exit, not exit, because the buffers and exit
        // handlers inherited from the test process must not run twice. A failed chdir or execv
        // shows up as status 127.
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
        ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
        // execv wants the program name first and a null pointer last. The pointers borrow the
        // strings in args, which stay alive until the new program replaces this process image.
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
    // Returns once the server has answered or the time is up, so a test can send requests straight
    // after construction. The port is chosen before the fork, which is how the child's --listen
    // argument and the parent's requests come to use the same one.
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
        // No reply, or a status other than 200, just means another try after 20 ms.
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = testsupport::roundTrip(port, testsupport::buildRequest("OPTIONS", "/"));
            if (reply && reply->status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // This failure does not throw, so the object is still completed and its destructor still
        // ends the child.
        ADD_FAILURE() << "the instance on port " << port << " did not start";
    }
    // SIGKILL cannot be handled, so the server gets no chance to finish work in progress. Waiting
    // afterwards reaps the process, and the port is no longer held by it when the destructor
    // returns.
    ~Instance() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // A missing reply is recorded as a test failure and turned into a default Response, so callers
    // can read status and body without checking. It changes no member, which lets several threads
    // send through one instance.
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
    // An unknown option, a malformed value and a migrate without --database must all end in the
    // same way. Status 2 keeps such usage errors apart from the 1 that a failing migration gives
    // below.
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
    // The second run also tries the --name=value form of the options. It must find the four
    // records already there, including the three that share the identifier "a".
    Exit second = runBinary(dir, {"migrate", "--from=data/customers.json", "--database=" + database});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Copied 0 of 4 records\n");
    Exit missing = runBinary(dir, {"migrate", "--from", "nothing.json", "--database", database});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nothing.json"), std::string::npos) << missing.err;

    Instance fromFile(dir, {});
    Instance fromDatabase(dir, {"--database", database});
    // Page 2 with three records a page leaves one of the four. The identifier "a" belongs to three
    // records, so both instances must also pick the same one of them.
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
    // Even rounds create on two and read on one, odd rounds the other way round, so both
    // directions are covered.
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
    // Both threads update the record ids[0], but a different field each. If an instance wrote back
    // a whole record it had read earlier, it would undo the other's field.
    auto work = [&](Instance& instance, const std::string& field) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(instance.send("POST", "/api/customers", R"({"customerName":")" + field + "\"}").status, 201);
            EXPECT_EQ(instance.send("PUT", "/api/customers/" + ids[0], "{\"" + field + "\":\"" + std::to_string(i) + "\"}")
                          .status,
                      200);
        }
    };
    // std::thread copies its arguments, so std::ref is needed to hand over the running instance
    // itself.
    std::thread a(work, std::ref(one), "version");
    std::thread b(work, std::ref(two), "module");
    a.join();
    b.join();
    auto record = one.send("GET", "/api/customers/" + ids[0]).body;
    // The last value each thread wrote is 19, and both must have survived in the one record.
    EXPECT_NE(record.find("\"version\":\"" + std::to_string(kEach - 1) + "\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"module\":\"" + std::to_string(kEach - 1) + "\""), std::string::npos) << record;
    auto list = two.send("GET", "/api/customers?pageSize=1").body;
    // Ten creations from the first loop and 20 from each thread make 50.
    EXPECT_NE(list.find("\"total\":" + std::to_string(10 + 2 * kEach)), std::string::npos) << list;

    // An import on one is seen whole on the other: every total read while
    // it runs is the one before or the one after, never a part of it.
    const std::int64_t before = 10 + 2 * kEach;
    constexpr int kRows = 3000;
    std::string csv = "name,product\n";
    for (int i = 0; i < kRows; ++i) csv += "imported" + std::to_string(i) + ",p\n";
    // The boundary XB must match the one in the Content-Type header of the request. The line break
    // before the closing delimiter belongs to the delimiter, not to the CSV text.
    const std::string upload = "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.csv\"\r\n"
                               "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--XB--\r\n";
    std::atomic<bool> imported{false};
    std::thread importer([&] {
        auto reply = testsupport::roundTrip(
            one.port, testsupport::buildRequest("POST", "/api/customers/import",
                                                {{"Content-Type", "multipart/form-data; boundary=XB"}}, upload));
        EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->raw : "no reply");
        // Set even when the import failed, since the loop below would otherwise never end.
        imported = true;
    });
    const std::regex totalOf(R"re("total":(\d+))re");
    auto totalNow = [&] {
        auto body = two.send("GET", "/api/customers?pageSize=1").body;
        std::smatch m;
        // A body without a total gives -1, which matches neither allowed value and so fails the
        // check.
        return std::regex_search(body, m, totalOf) ? std::stoll(m[1]) : -1;
    };
    while (!imported) {
        // Only 50 and 3050 are accepted here.
        const auto seen = totalNow();
        EXPECT_TRUE(seen == before || seen == before + kRows) << seen;
    }
    importer.join();
    EXPECT_EQ(totalNow(), before + kRows);
    // With one record a page, page 3050 holds just the last record, which must be the last CSV
    // row, imported2999.
    auto lastPage = two.send("GET", "/api/customers?page=" + std::to_string(before + kRows) + "&pageSize=1").body;
    EXPECT_NE(lastPage.find("\"customerName\":\"imported" + std::to_string(kRows - 1) + "\""), std::string::npos)
        << lastPage;
}

// Creations and updates go on while the database restarts. Requests during
// the outage answer 500 with the database's message, never the password;
// the service connects again by itself, and every change it acknowledged
// is there afterwards, once.
TEST(DatabaseRestart, KeepsAcknowledgedChangesAndTheServiceReconnectsByItself) {
    CS_REQUIRE_POSTGRES();
    auto& postgres = testsupport::PostgresServer::shared();
    // The test server trusts every local connection, so the password is
    // never checked, only carried.
    const std::string password = "never-shown-7Qx";
    const std::string database = postgres.freshDatabase() + " password=" + password;
    testsupport::TempDir dir;
    Instance instance(dir, {"--database", database});

    // Guards the map and the failures vector while the workers run; the two atomics need no lock.
    std::mutex mutex;
    std::map<std::string, std::string> acknowledged;  // identifier -> version answered 200, or ""
    std::vector<std::string> failures;                 // bodies of 500 replies
    std::atomic<int> acknowledgedCount{0};
    std::atomic<bool> stop{false};
    auto load = [&](int worker) {
        const std::regex idOf(R"re("id":"([0-9a-f]{32})")re");
        for (int i = 0; !stop; ++i) {
            // Worker and round make the name unique, for example w1-7, so a version found later
            // can only come from the update that wrote it.
            const std::string name = "w" + std::to_string(worker) + "-" + std::to_string(i);
            auto created = instance.send("POST", "/api/customers", R"({"customerName":")" + name + "\"}");
            std::smatch m;
            if (created.status == 201 && std::regex_search(created.body, m, idOf)) {
                const std::string id = m[1];
                {
                    std::lock_guard lock(mutex);
                    // Noted before the update is sent, so the creation is checked later even if
                    // the update fails. In that case the version stays empty and only the record's
                    // presence is verified.
                    acknowledged[id] = "";
                }
                ++acknowledgedCount;
                auto updated = instance.send("PUT", "/api/customers/" + id, R"({"version":")" + name + "\"}");
                std::lock_guard lock(mutex);
                if (updated.status == 200) acknowledged[id] = name;
                if (updated.status == 500) failures.push_back(updated.body);
                if (updated.status != 200 && updated.status != 500) ADD_FAILURE() << updated.raw;
            } else {
                std::lock_guard lock(mutex);
                if (created.status == 500) failures.push_back(created.body);
                else ADD_FAILURE() << created.raw;
            }
        }
    };
    // Waits, with a generous bound that only keeps the test from hanging.
    auto waitFor = [](auto&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Asks once more, so a condition met just as the time ran out still counts.
        return done();
    };

    std::vector<std::thread> workers;
    // The copied lambda still refers to the same locals, which therefore have to outlive the
    // threads.
    for (int w = 0; w < 3; ++w) workers.emplace_back(load, w);
    EXPECT_TRUE(waitFor([&] { return acknowledgedCount >= 30; }));

    ASSERT_TRUE(postgres.stop());
    auto during = instance.send("GET", "/api/customers");
    EXPECT_EQ(during.status, 500);
    EXPECT_NE(during.body.find(".s.PGSQL.5432"), std::string::npos) << during.body;  // the database's own words
    // Lengthens the outage so that the workers run into it; the check for a non-empty failures
    // list depends on that.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(postgres.start());

    const int beforeRestart = acknowledgedCount;
    EXPECT_TRUE(waitFor([&] { return acknowledgedCount >= beforeRestart + 30; })) << "no creations after the restart";
    stop = true;
    // After the joins nobody else touches the map or the vector, so they are read below without
    // the mutex.
    for (auto& t : workers) t.join();

    EXPECT_FALSE(failures.empty());
    for (const std::string& body : failures) {
        EXPECT_EQ(body.find(password), std::string::npos) << body;
        EXPECT_GT(body.size(), 1u);
    }
    auto list = instance.send("GET", "/api/customers?pageSize=1000000");
    ASSERT_EQ(list.status, 200);
    for (const auto& [id, version] : acknowledged) {
        // The quotes make the search match a whole identifier. A second search from just past the
        // first hit finds duplicates.
        const std::string key = "\"id\":\"" + id + "\"";
        const auto at = list.body.find(key);
        ASSERT_NE(at, std::string::npos) << id << " was acknowledged and is gone";
        EXPECT_EQ(list.body.find(key, at + 1), std::string::npos) << id << " is there twice";
        if (!version.empty()) {
            // Fetched singly because a match in the list would not tell which record the version
            // belongs to.
            auto record = instance.send("GET", "/api/customers/" + id).body;
            EXPECT_NE(record.find("\"version\":\"" + version + "\""), std::string::npos) << record;
        }
    }
}

}  // namespace
