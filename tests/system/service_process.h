#pragma once
// The real service binary run as a child process in a working directory,
// optionally as an unprivileged user, on its fixed port. An unprivileged
// service runs a copy of the binary placed in its working directory: the
// build tree may sit under a directory only root can enter (root's home, a
// 0700 temporary directory), and the copy is reachable wherever the test's
// directory is.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace systemtest {

constexpr std::uint16_t kPort = 8080;

// The uid and gid the service drops to when the tests run as root, so that
// permission bits bind it.
constexpr uid_t kNobody = 65534;

// Whether something already answers on the port.
inline bool portInUse() { return testsupport::Connection(kPort).ok(); }

class ServiceProcess {
public:
    // environment: "NAME=value" entries set for the service on top of the
    // test's own environment.
    ServiceProcess(const std::filesystem::path& dir, bool unprivileged = false,
                   const std::vector<std::string>& environment = {}) {
        const std::string errPath = (dir / "stderr.log").string();
        std::string binary = CS_SERVER_BINARY;
        if (unprivileged) {
            const auto copy = dir / "customer-service.bin";
            std::error_code ec;
            std::filesystem::copy_file(binary, copy, std::filesystem::copy_options::overwrite_existing, ec);
            std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
            if (!ec) binary = copy.string();
        }
        // Built before the fork: the child only executes.
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& given : environment) replaced = replaced || given.starts_with(name);
            if (!replaced) entries.push_back(entry);
        }
        entries.insert(entries.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (unprivileged && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) ::dup2(fd, STDERR_FILENO);
            char* argv[] = {binary.data(), nullptr};
            ::execve(binary.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    ~ServiceProcess() { kill(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Waits (a generous bound, only to fail instead of hanging) until the
    // service answers on its port.
    bool waitReady() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pid_ <= 0) return false;
            auto reply = testsupport::roundTrip(kPort, testsupport::buildRequest("OPTIONS", "/"));
            if (reply && reply->status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t pid() const { return pid_; }

    // Sends the service a signal; false when it is not running.
    bool signal(int number) const { return pid_ > 0 && ::kill(pid_, number) == 0; }

    // Waits up to timeout for the service to end and returns its wait
    // status (see WIFEXITED); nullopt when it still runs then, or is not ours.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                pid_ = -1;
                return status;
            }
            if (ended < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // Ends the process at once, as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace systemtest
