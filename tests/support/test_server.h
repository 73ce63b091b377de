#pragma once
// Starts an http::Handler on an in-process server on a free loopback port
// for the life of the object. Header-only so that it links with whichever
// layer's tests include it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "http/handler.h"
#include "http/server.h"

namespace testsupport {

class TestServer {
public:
    explicit TestServer(http::Handler handler, http::ServerOptions options = smallOptions())
        : server_(std::make_unique<http::Server>(std::move(handler), options)) {
        auto st = server_->listen("127.0.0.1", 0);
        if (!st) {
            ADD_FAILURE() << "listen failed: " << st.error().message;
            return;
        }
        port_ = server_->port();
        thread_ = std::thread([this] { server_->serve(); });
    }
    ~TestServer() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    http::Server& server() { return *server_; }

    // Two I/O threads and four workers: enough for tests, light on the machine.
    static http::ServerOptions smallOptions() {
        http::ServerOptions o;
        o.ioThreads = 2;
        o.workerThreads = 4;
        return o;
    }

private:
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
