#pragma once
// What the listener and the connections share inside the server: the I/O
// contexts, the worker pool, the table of open connections and the stop
// state. Internal to the server; see server.h for the contract.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/server.h"
#include "util/error.h"

namespace http {

class Connection;

struct Server::Impl {
    Impl(Handler h, ServerOptions o);

    boost::asio::io_context& nextContext() { return *contexts[nextIndex++ % contexts.size()]; }

    util::Status openListener(const boost::asio::ip::tcp::endpoint& ep, const std::string& addrText);
    boost::asio::awaitable<void> acceptLoop();
    void finishAccepting(util::Error err);
    void registerConnection(const std::shared_ptr<Connection>& c, int fd, boost::asio::any_io_executor executor);
    void unregisterConnection(Connection* c);
    void awaitSignal();

    // Declared first so they go last: their abandoned handlers may still
    // refer to the members below when they are destroyed. The first one
    // also runs the accept loop.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::size_t nextIndex = 0;  // used by the accept loop only
    Handler handler;
    ServerOptions options;
    boost::asio::thread_pool pool;
    boost::asio::ip::tcp::acceptor acceptor;
    std::string listenAddrText;  // "[::]:8080", for accept failures
    std::uint16_t port = 0;
    std::vector<std::thread> ioThreads;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;

    std::mutex mu;
    std::condition_variable cv;
    bool serving = false;
    bool stopping = false;
    bool stopped = false;
    bool acceptDone = false;
    util::Error acceptError;
    // An orderly stop has begun: replies close their connections, and
    // connections waiting for a request close at once. Read without mu by
    // the connections.
    std::atomic<bool> draining{false};
    std::chrono::steady_clock::time_point drainBegan;
    // Open connections: their descriptors, for cutting them on stop, and
    // where to reach them, for closing the idle ones on an orderly stop.
    struct OpenConnection {
        int fd;
        std::weak_ptr<Connection> conn;
        boost::asio::any_io_executor executor;
    };
    std::unordered_map<Connection*, OpenConnection> connections;

    // Signals handled on the first context, when asked for.
    std::optional<boost::asio::signal_set> signals;
    std::function<void(int)> onSignal;
};

// Starts serving an accepted socket (registered with the server, which it
// must not outlive) on the socket's own executor.
void startConnection(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string remote);

// Closes the connection if it is waiting for its next request; otherwise
// it closes once its request has been answered. Call on its executor.
void closeIfIdle(Connection& c);

}  // namespace http
