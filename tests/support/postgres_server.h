#pragma once
// A throw-away PostgreSQL server for the tests: initdb into a temporary
// directory, the server listening only on a Unix socket there, as the
// unprivileged user "nobody" when the tests run as root.
//
// A guardian process owns the server: it stops it and removes the directory
// as soon as the test process closes its end of a pipe, which happens on a
// normal exit, a crash or a kill alike. Header-only.
#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PostgresServer {
public:
    // The server shared by a test program, started by the first caller and
    // stopped when the program exits.
    static PostgresServer& shared() {
        static PostgresServer server;
        return server;
    }

    // Empty when the server runs; otherwise why not, for GTEST_SKIP.
    const std::string& unavailable() const { return unavailable_; }

    // A connection string for a new, empty database of its own.
    std::string freshDatabase() {
        const std::string name = "t" + std::to_string(++databases_);
        PGconn* admin = PQconnectdb(conninfo("postgres").c_str());
        PGresult* r = PQexec(admin, ("CREATE DATABASE " + name).c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        std::string error = ok ? "" : PQerrorMessage(admin);
        PQclear(r);
        PQfinish(admin);
        if (!ok) ADD_FAILURE() << "CREATE DATABASE: " << error;
        return conninfo(name);
    }

    std::string conninfo(const std::string& database) const {
        return "host=" + dir_ + " port=5432 user=postgres dbname=" + database;
    }

    // Stops the server (a fast shutdown, as for a restart) and returns once
    // it no longer answers; start() brings it back on the same data.
    // Connections made before are broken. Not for tests that run side by
    // side with others on the shared server.
    bool stop() { return command('s', false); }
    bool start() { return command('g', true); }

    ~PostgresServer() {
        if (guardianPipe_ >= 0) ::close(guardianPipe_);
        if (guardian_ > 0) ::waitpid(guardian_, nullptr, 0);
    }

private:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

    PostgresServer() {
        const std::string initdb = std::string(kBin) + "/initdb";
        const std::string postgres = std::string(kBin) + "/postgres";
        if (::access(initdb.c_str(), X_OK) != 0 || ::access(postgres.c_str(), X_OK) != 0) {
            unavailable_ = "PostgreSQL 15 is not installed (no " + initdb + "); run scripts/bootstrap";
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "cs-pg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            unavailable_ = "mkdtemp failed";
            return;
        }
        dir_ = pattern;
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                unavailable_ = "cannot hand the server's directory to user nobody";
                std::filesystem::remove_all(dir_);
                return;
            }
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
        }
        const std::string data = dir_ + "/data";
        const std::string log = dir_ + "/server.log";

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            unavailable_ = "pipe failed";
            std::filesystem::remove_all(dir_);
            return;
        }
        // Everything from here on, cleaning up included, is the guardian's.
        guardian_ = ::fork();
        if (guardian_ == 0) {
            ::setsid();  // out of the test's process group: a kill of the group spares it
            ::close(fds[1]);
            std::vector<std::string> init{initdb, "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                                          "--locale=C", "--no-sync"};
            const bool initialised = runAs(init, log, true) == 0;
            auto startServer = [&] {
                return runAs({postgres, "-D", data, "-k", dir_, "-c", "listen_addresses=", "-c", "fsync=off", "-c",
                              "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=300",
                              "-c", "shared_buffers=32MB"},
                             log, false);
            };
            auto stopServer = [](pid_t& server) {
                if (server <= 0) return;
                ::kill(server, SIGINT);  // fast shutdown: committed work is flushed first
                ::waitpid(server, nullptr, 0);
                server = -1;
            };
            pid_t server = initialised ? startServer() : -1;
            // The test process asks for a stop ('s') or a start ('g'); the
            // end of the pipe means the end of everything.
            char byte;
            while (::read(fds[0], &byte, 1) == 1) {
                if (byte == 's') stopServer(server);
                if (byte == 'g' && initialised && server <= 0) server = startServer();
            }
            stopServer(server);
            ::execl("/bin/rm", "rm", "-rf", dir_.c_str(), static_cast<char*>(nullptr));
            ::_exit(1);
        }
        ::close(fds[0]);
        guardianPipe_ = fds[1];
        // A generous bound, only to fail instead of hanging on a loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (PQping(conninfo("postgres").c_str()) != PQPING_OK) {
            if (std::chrono::steady_clock::now() > deadline) {
                unavailable_ = "the test PostgreSQL server did not start (see " + log + ")";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Sends a command to the guardian and waits, with a generous bound
    // that only keeps a broken server from hanging the test, until the
    // server answers (or stops answering).
    bool command(char what, bool answering) {
        if (guardianPipe_ < 0 || ::write(guardianPipe_, &what, 1) != 1) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        const PGPing wanted = answering ? PQPING_OK : PQPING_NO_RESPONSE;
        while (PQping(conninfo("postgres").c_str()) != wanted) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Runs args as the server's user with output to log; wait: returns the
    // exit status, else the child's pid.
    int runAs(const std::vector<std::string>& args, const std::string& log, bool wait) const {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ::_exit(126);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
            }
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (!wait) return child;
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string unavailable_;
    std::string dir_;
    uid_t uid_ = ::getuid();
    gid_t gid_ = ::getgid();
    pid_t guardian_ = -1;
    int guardianPipe_ = -1;
    int databases_ = 0;
};

}  // namespace testsupport
