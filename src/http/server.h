#pragma once
// The HTTP/1.0 and HTTP/1.1 server: a TCP listener, one coroutine per
// connection on a small set of I/O threads, and a worker pool for handlers
// that block (on locks and the disk). No thread ever waits on a client: the
// connection's coroutine reads a request's body whole before its handler
// runs, and writes the reply (file bodies with sendfile) asynchronously.
//
// Settings: no time-outs; a request line and header block of at most
// 1 MiB + 4 KiB (431 beyond); a chunk's size line or a body's trailer
// section of at most about as much (400 and close beyond); no limit on
// body sizes; a chunked HTTP/1.0 request closes its connection; an empty
// "Content-Length" counts as absent; persistent connections as HTTP/1.0 and
// HTTP/1.1 define them. Every reply carries "Date" and, where a body is
// allowed, "Content-Length"; a body made while it is sent whose length is not
// known up front goes to HTTP/1.1 clients in chunks ("Transfer-Encoding:
// chunked") and to HTTP/1.0 clients up to the connection's close.
//
// Thread-safety: listen(), serve() and handleSignals() are called by the one
// thread that owns the server; beginShutdown(), shutdown() and stop() may be
// called from any thread, also while serve() runs. The handler, planner and
// dispatcher are called on I/O and worker threads, several at once.
// Failures: listen() and handleSignals() fail as values; serve() returns why
// serving ended. A handler's exception closes its connection without a
// reply (logged); it never reaches the caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/dispatch.h"
#include "http/handler.h"
#include "util/env.h"
#include "util/error.h"

namespace http {

struct ServerOptions {
    // Threads doing network I/O; 0 means one per core, at least 2. Handlers
    // planned inline run here too.
    unsigned ioThreads = 0;
    // Threads running the other handlers, which may block on locks and
    // files while the I/O threads go on serving other connections.
    unsigned workerThreads = 64;
    // Where and how each request runs; none: every handler on the worker
    // pool, its body received first.
    Planner planner;
    // When set, chooses for each request what answers it and how it runs,
    // in one step: the handler given to the server and planner are then
    // unused. It must outlive the server.
    Dispatcher dispatcher;
    // Body bytes a request may hold in memory; past that the body goes to
    // an unnamed temporary file in tempDir (empty: $TMPDIR, else /tmp).
    std::size_t bodyMemoryBudget = 64 * 1024;
    std::string tempDir;
    // Opens and writes those files; it must outlive the server.
    util::Env* env = &util::Env::Default();
};

class Server {
public:
    // handler may be empty when options.dispatcher is set.
    explicit Server(Handler handler, ServerOptions options = {});
    ~Server();  // stops the server
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener on host (empty: all interfaces, IPv6 and IPv4) and
    // port (0: a free port). Failures read as the network layer words them:
    // "listen tcp :8080: bind: address already in use".
    util::Status listen(const std::string& host, std::uint16_t port);

    // The port the listener is bound to (0 before listen()).
    std::uint16_t port() const;

    // Accepts and serves connections until the listener fails, and returns
    // the failure ("accept tcp [::]:8080: accept4: ..."), or
    // "http: Server closed" after stop(). Temporary accept failures are
    // retried after a growing pause (5 ms doubling up to 1 s), each logged.
    util::Error serve();

    // Calls onSignal(signal number) on an I/O thread each time one of
    // signals arrives, instead of the signal's default action, from now
    // until the server is destroyed. Call before serve(). onSignal must not
    // block: it runs where connections are served (beginShutdown() is fine).
    // Fails when a signal number is not valid, or when called twice.
    util::Status handleSignals(std::vector<int> signals, std::function<void(int)> onSignal);

    // Begins an orderly stop and returns at once; safe from any thread, and
    // more than once. The listener closes (serve() then returns
    // "http: Server closed"), connections waiting for their next request
    // close at once, and every other connection closes once the request it
    // is receiving or answering has been answered, with "Connection: close".
    void beginShutdown();

    struct ShutdownOutcome {
        std::size_t cut = 0;         // connections still open after the grace time, then cut
        std::size_t unfinished = 0;  // of those, still open (a handler running) when shutdown() returned
    };
    // Begins the orderly stop (if not begun) and waits until every
    // connection has closed, or until grace has passed since it began: then
    // it cuts the connections left, as stop() does, and waits up to cutWait
    // more for them and their handlers to end. Never waits longer than
    // that. The I/O threads and workers keep running: stop() or the
    // destructor ends them (and waits for any handler still running).
    ShutdownOutcome shutdown(std::chrono::milliseconds grace, std::chrono::milliseconds cutWait);

    // Closes the listener, cuts every open connection and waits for the
    // running handlers to return. Safe to call more than once.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Raises this process's soft limit on open files to its hard limit.
util::Status raiseOpenFileLimit();

// The pause text of the accept-retry log line: "5ms", "640ms", "1s".
std::string formatRetryWait(unsigned milliseconds);

}  // namespace http
