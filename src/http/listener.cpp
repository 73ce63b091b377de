// The listener and the server's life: opening the port, accepting
// connections and handing each to its I/O thread, signals, and the orderly
// and the immediate stop.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

// clang 14 cannot lay out the function sanitizer's prologue data for the
// split parts of a coroutine; see connection.cpp.
#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute push(__attribute__((no_sanitize("function"))), apply_to = function)
#endif

#include <boost/asio.hpp>

#include "http/server.h"
#include "http/server_impl.h"
#include "util/log.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

bool isTemporaryAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
        case EAGAIN: case ETIMEDOUT: case EPROTO: case ENOPROTOOPT: case ENETDOWN: case ENONET:
        case EHOSTDOWN: case EHOSTUNREACH: case ENETUNREACH: case EOPNOTSUPP: case ECONNRESET:
            return true;
        default:
            return false;
    }
}

std::string errorReason(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return util::systemReason(ec.value());
    return ec.message();
}

// One single-threaded io_context per I/O thread, each connection on one of
// them for its whole life: no strands, and no waking of another I/O thread
// between a read and the reply.
std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned n) {
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(std::make_unique<asio::io_context>(1));
        // Asio opens a context's epoll and event descriptors with the first
        // socket made on it. Made here, they are there before any client
        // comes: made by the accept, with every descriptor in use, they
        // would fail by throwing inside the accept loop and stop the process.
        tcp::socket unopened(*out.back());
    }
    return out;
}

}  // namespace

Server::Impl::Impl(Handler h, ServerOptions o)
    : contexts(makeContexts(o.ioThreads)),
      handler(std::move(h)),
      options(o),
      pool(std::max(1u, o.workerThreads)),
      acceptor(*contexts.front()) {}

void Server::Impl::registerConnection(const std::shared_ptr<Connection>& c, int fd, asio::any_io_executor executor) {
    std::lock_guard lock(mu);
    connections.emplace(c.get(), OpenConnection{fd, c, std::move(executor)});
    if (stopping) ::shutdown(fd, SHUT_RDWR);
}

void Server::Impl::unregisterConnection(Connection* c) {
    std::lock_guard lock(mu);
    if (connections.erase(c) == 0) return;
    if (connections.empty()) cv.notify_all();
}

void Server::Impl::finishAccepting(util::Error err) {
    std::lock_guard lock(mu);
    acceptDone = true;
    acceptError = std::move(err);
    cv.notify_all();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
    unsigned delayMs = 0;
    asio::steady_timer timer(acceptor.get_executor());
    for (;;) {
        error_code ec;
        tcp::socket sock = co_await acceptor.async_accept(nextContext(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            bool closing;
            {
                std::lock_guard lock(mu);
                closing = stopping || draining.load();
            }
            if (closing || ec == asio::error::operation_aborted) {
                finishAccepting(util::Error{"http: Server closed"});
                co_return;
            }
            std::string text = "accept tcp " + listenAddrText + ": accept4: " + errorReason(ec);
            if (!isTemporaryAcceptError(ec)) {
                finishAccepting(util::Error{std::move(text)});
                co_return;
            }
            delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000u);
            util::logLine("http: Accept error: " + text + "; retrying in " + formatRetryWait(delayMs));
            timer.expires_after(std::chrono::milliseconds(delayMs));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        delayMs = 0;

        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        sock.set_option(asio::socket_base::keep_alive(true), ignored);
        // Replies write to the descriptor directly (sendfile) and wait for
        // room with async_wait, never blocking.
        sock.native_non_blocking(true, ignored);
        int fd = sock.native_handle();
        int seconds = 15;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);

        auto peer = sock.remote_endpoint(ignored);
        std::string remote = ignored ? std::string() : endpointText(peer);
        startConnection(*this, std::move(sock), std::move(remote));
    }
}

util::Status Server::Impl::openListener(const tcp::endpoint& ep, const std::string& addrText) {
    auto fail = [&](std::string_view op, const error_code& ec) -> util::Status {
        error_code ignored;
        acceptor.close(ignored);
        return util::fail("listen tcp " + addrText + ": " + std::string(op) + ": " + errorReason(ec));
    };
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) return fail("setsockopt", ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("setsockopt", ec);
    acceptor.bind(ep, ec);
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail("getsockname", ec);
    port = local.port();
    listenAddrText = endpointText(local);
    return {};
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { stop(); }

util::Status Server::listen(const std::string& host, std::uint16_t port) {
    Impl& s = *impl_;
    if (s.acceptor.is_open()) return util::fail("http: already listening");
    // sendfile has no flag that keeps a write to a connection the client has
    // closed from raising SIGPIPE, which would stop the whole process: the
    // signal is ignored, and such a write fails with EPIPE like any other.
    ::signal(SIGPIPE, SIG_IGN);
    std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string addrText = hostText + ":" + std::to_string(port);

    if (host.empty()) {
        // All interfaces: one dual-stack socket, or IPv4 alone where IPv6 is missing.
        auto st = s.openListener(tcp::endpoint(tcp::v6(), port), addrText);
        if (st) return st;
        error_code probe;
        tcp::socket test(*s.contexts.front());
        test.open(tcp::v6(), probe);
        bool noIPv6 = probe.value() == EAFNOSUPPORT || st.error().message.ends_with(util::systemReason(EADDRNOTAVAIL));
        if (!noIPv6) return st;
        return s.openListener(tcp::endpoint(tcp::v4(), port), addrText);
    }
    error_code ec;
    auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return util::fail("listen tcp " + addrText + ": lookup " + host + ": no such host");
    return s.openListener(tcp::endpoint(addr, port), addrText);
}

std::uint16_t Server::port() const { return impl_->port; }

util::Error Server::serve() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        if (s.stopping || s.draining.load()) return util::Error{"http: Server closed"};
        if (!s.acceptor.is_open()) return util::Error{"http: server is not listening"};
        if (s.serving) return util::Error{"http: server is already serving"};
        s.serving = true;
    }
    for (auto& ctx : s.contexts) {
        s.work.push_back(asio::make_work_guard(*ctx));
        s.ioThreads.emplace_back([ctx = ctx.get()] { ctx->run(); });
    }
    asio::co_spawn(*s.contexts.front(), s.acceptLoop(), asio::detached);

    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.acceptDone; });
    return s.acceptError;
}

void Server::stop() {
    Impl& s = *impl_;
    bool wasServing;
    {
        std::lock_guard lock(s.mu);
        if (s.stopped) return;
        s.stopping = true;
        wasServing = s.serving;
        // Cut every connection: blocked reads and writes end at once.
        for (const auto& [c, open] : s.connections) ::shutdown(open.fd, SHUT_RDWR);
    }
    if (wasServing) {
        asio::post(*s.contexts.front(), [&s] {
            error_code ignored;
            s.acceptor.close(ignored);
        });
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.acceptDone && s.connections.empty(); });
    } else {
        error_code ignored;
        s.acceptor.close(ignored);
    }
    s.work.clear();
    for (auto& ctx : s.contexts) ctx->stop();
    for (auto& t : s.ioThreads) t.join();
    s.ioThreads.clear();
    s.pool.join();
    std::lock_guard lock(s.mu);
    s.stopped = true;
}

void Server::Impl::awaitSignal() {
    signals->async_wait([this](const error_code& ec, int signal) {
        if (ec) return;
        onSignal(signal);
        awaitSignal();
    });
}

util::Status Server::handleSignals(std::vector<int> signalNumbers, std::function<void(int)> onSignal) {
    Impl& s = *impl_;
    if (s.signals) return util::fail("http: signals already handled");
    s.onSignal = std::move(onSignal);
    s.signals.emplace(*s.contexts.front());
    for (int signal : signalNumbers) {
        error_code ec;
        s.signals->add(signal, ec);
        if (ec) return util::fail("signal " + std::to_string(signal) + ": " + errorReason(ec));
    }
    s.awaitSignal();
    return {};
}

void Server::beginShutdown() {
    Impl& s = *impl_;
    bool wasServing;
    {
        std::lock_guard lock(s.mu);
        if (s.draining.exchange(true)) return;
        s.drainBegan = std::chrono::steady_clock::now();
        wasServing = s.serving;
        // Each connection decides on its own thread whether it is idle,
        // where no request can be half-way through a check.
        for (const auto& [c, open] : s.connections) {
            asio::post(open.executor, [weak = open.conn] {
                if (auto conn = weak.lock()) closeIfIdle(*conn);
            });
        }
    }
    if (wasServing) {
        asio::post(*s.contexts.front(), [&s] {
            error_code ignored;
            s.acceptor.close(ignored);
        });
    } else {
        error_code ignored;
        s.acceptor.close(ignored);
    }
}

Server::ShutdownOutcome Server::shutdown(std::chrono::milliseconds grace, std::chrono::milliseconds cutWait) {
    beginShutdown();
    Impl& s = *impl_;
    ShutdownOutcome outcome;
    std::unique_lock lock(s.mu);
    auto finished = [&] { return (!s.serving || s.acceptDone) && s.connections.empty(); };
    if (s.cv.wait_until(lock, s.drainBegan + grace, finished)) return outcome;
    // Whoever is still sending or not reading holds the stop no longer.
    outcome.cut = s.connections.size();
    for (const auto& [c, open] : s.connections) ::shutdown(open.fd, SHUT_RDWR);
    if (!s.cv.wait_until(lock, std::chrono::steady_clock::now() + cutWait, finished)) {
        outcome.unfinished = s.connections.size();
    }
    return outcome;
}

util::Status raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return util::fail("getrlimit: " + util::systemReason(errno));
    if (lim.rlim_cur == lim.rlim_max) return {};
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return util::fail("setrlimit: " + util::systemReason(errno));
    return {};
}

std::string formatRetryWait(unsigned milliseconds) {
    if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
    return std::to_string(milliseconds) + "ms";
}

}  // namespace http

#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute pop
#endif
