// Runs the real service binary: start-up line, directories touched at start,
// one request over the fixed port, and the fatal exit when the port is taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The tests cannot choose another port: the start-up line they expect names 8080 too. They skip
// themselves when the port is not usable.
constexpr int kPort = 8080;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "cs-system-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A child process running the service in dir, its standard error captured in a file.
struct Service {
    // Above zero only while there is a child to reap. waitExit resets it, so the destructor cannot
    // signal a process that has since been given the same number.
    pid_t pid = -1;
    fs::path errPath;

    // Returns right after the fork, without waiting for the service to listen; exchange() makes up
    // for that by retrying its connection.
    Service(const fs::path& dir) : errPath(dir / "stderr.log") {
        pid = fork();
        if (pid == 0) {
            // The service starts in dir, so the relative paths it uses, such as frontend, end up
            // there where the tests look for them.
            if (chdir(dir.c_str()) != 0) _exit(127);
            int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDERR_FILENO);
            execl(CS_SERVER_BINARY, CS_SERVER_BINARY, static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit ends the child without running the test
            // program's exit handlers or flushing its copied buffers.
            _exit(127);
        }
    }
    ~Service() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for the process to end; its exit status, or -1 if it is still running after the wait.
    int waitExit(std::chrono::seconds limit) {
        // Polls with WNOHANG because waitpid has no time limit of its own. Death by a signal is
        // reported as in a shell, 128 plus its number, so SIGKILL gives 137 and cannot pass for an
        // ordinary status of 1.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string log() const {
        std::ifstream in(errPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool portIsFree(int port) {
    // Judged by connecting, so free means that nothing accepts connections on the loopback
    // address.
    int fd = connectTo(port);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    return true;
}

// Sends one request on a fresh connection and returns everything until close.
std::string exchange(const std::string& request) {
    // Retries while the service is still starting: 250 attempts 20 ms apart, about five seconds.
    // An empty result then means that no connection was made.
    int fd = -1;
    for (int attempt = 0; attempt < 250 && fd < 0; ++attempt) {
        fd = connectTo(kPort);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) return {};
    (void)!write(fd, request.data(), request.size());
    // Reads to the end of the stream and does not look at Content-Length, so the request has to
    // carry Connection: close or this would wait for as long as the server keeps the connection
    // open.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The leading ^ together with a search from the start of the log expects this to be the first
// thing the service writes.
const std::regex kStartLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Server starting on :8080\n)");

TEST(ServiceBinary, StartsServesAndTouchesOnlyTheFrontendDirectory) {
    if (!portIsFree(kPort)) GTEST_SKIP() << "port 8080 is in use on this machine";
    TempDir dir;
    Service service(dir.path);

    std::string reply = exchange("GET /api/customers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("{\"customers\":[],\"page\":1,\"pageSize\":10,\"total\":0,\"totalPages\":0}\n"),
              std::string::npos)
        << reply;

    // Checked only after a reply has arrived, when the service is known to be up, so no separate
    // wait for the log is needed.
    EXPECT_TRUE(std::regex_search(service.log(), kStartLine)) << service.log();
    struct stat st {};
    ASSERT_EQ(stat((dir.path / "frontend").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A listing alone must not create the data directory.
    EXPECT_FALSE(fs::exists(dir.path / "data"));
}

TEST(ServiceBinary, ExitsWithStatusOneWhenThePortIsTaken) {
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the bind succeed although connections from an earlier test may still linger in
    // TIME_WAIT on this port.
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool bound = bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(blocker, 1) == 0;
    // Someone else holding the port serves the purpose just as well.
    if (!bound && portIsFree(kPort)) {
        close(blocker);
        GTEST_SKIP() << "could not occupy port 8080";
    }

    TempDir dir;
    Service service(dir.path);
    // A service that wrongly kept running would give -1 here after 20 seconds, and the destructor
    // would then kill it.
    EXPECT_EQ(service.waitExit(std::chrono::seconds(20)), 1);
    close(blocker);

    std::string log = service.log();
    EXPECT_TRUE(std::regex_search(log, kStartLine)) << log;
    // The closing \n$ requires the failure to be the last line, after the start-up line, which is
    // written even when the port is taken.
    std::regex failureLine(R"(\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*8080.*address already in use\n$)");
    EXPECT_TRUE(std::regex_search(log, failureLine)) << log;
}

}  // namespace
