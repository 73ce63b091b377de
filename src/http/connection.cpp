// One client connection: its requests are read, planned, run and answered
// one after another, on the I/O thread the connection was given.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// clang 14 cannot lay out the function sanitizer's prologue data for the
// split parts of a coroutine ("Cannot represent a difference across
// sections"), so its sanitizer builds leave that one check out of this file,
// Asio's coroutine templates included.
#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute push(__attribute__((no_sanitize("function"))), apply_to = function)
#endif

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body_spool.h"
#include "http/header_rewrite.h"
#include "http/http_date.h"
#include "http/reply_head.h"
#include "http/request_parser.h"
#include "http/server_impl.h"
#include "http/socket_io.h"
#include "util/arrival.h"
#include "util/log.h"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The request line and header fields may take 1 MiB; the server reads up to
// 4 KiB beyond that before it gives up.
constexpr std::size_t kHeaderLimit = 1048576 + 4096;
// Unread body left after a handler is read and dropped up to this much to
// keep the connection; more than that closes it.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
// Buffer sizes: small for idle connections, larger while a body streams.
constexpr std::size_t kMinRead = 2048;
constexpr std::size_t kMaxRead = 64 * 1024;
constexpr std::size_t kBodyBuffer = 64 * 1024;
constexpr std::size_t kIdleBufferCap = 16 * 1024;
// A connection's buffer holds at most a header block and one read. What
// the parser must see whole before it moves on (the head, a chunk's size
// line with its extensions, a body's trailer fields) has to fit in it;
// a request that needs more is answered 400 and the connection closed.
constexpr std::size_t kBufferLimit = kHeaderLimit + kMaxRead;
// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// After this many requests served without waiting for its client, a
// connection lets the thread's other connections go first.
constexpr unsigned kTurn = 16;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string bodyErrorText(const error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
        return "unexpected EOF";
    }
    if (ec.category() == boost::system::system_category()) return util::systemReason(ec.value());
    return ec.message();
}

// Runs f on the pool and resumes the calling coroutine on its own executor.
template <class F>
asio::awaitable<void> runOnPool(asio::thread_pool& pool, F& f) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, &f](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, [&f, handler = std::move(handler), work = std::move(work)]() mutable {
                f();
                auto ex = work.get_executor();
                asio::post(ex, std::move(handler));
            });
        },
        asio::use_awaitable);
}

// The body of a request whose handler was planned not to read it.
class NoBody final : public BodyReader {
public:
    explicit NoBody(bool empty) : empty_(empty) {}
    util::Result<std::size_t> read(char*, std::size_t) override {
        if (empty_) return std::size_t{0};
        return util::fail("http: request body not read for this handler");
    }

private:
    bool empty_;
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& s, tcp::socket sock, std::string remote)
        : server_(s), io_(std::move(sock)), buffer_(kBufferLimit), remote_(std::move(remote)) {
        io_.makeStreamsOn(&server_.pool);
    }

    asio::awaitable<void> run(std::shared_ptr<Connection> self);
    void closeIfIdle();

private:
    // One request from its head to its reply.
    struct Exchange {
        Request req;
        ResponseWriter w;
        std::optional<BodySpool> spool;
        std::optional<SpoolReader> spoolReader;
        util::Error failure;  // what reading the body ran into
    };
    enum class HeadRead { ok, closed, tooLarge, malformed };

    // The four steps of a request, in order.
    asio::awaitable<HeadRead> readHead(Request& req);
    Dispatch dispatch(const Request& req) const;
    asio::awaitable<bool> runHandler(Exchange& x, const Dispatch& dispatch, std::uint64_t arrived);
    asio::awaitable<bool> writeReply(Exchange& x, bool keepAlive);

    asio::awaitable<HeadRead> awaitHead(std::size_t& headerEnd);
    bool parseHead(std::size_t headerEnd, Request& req);
    asio::awaitable<void> receiveBody(BodySpool& spool);
    asio::awaitable<bool> drainBody(std::optional<std::uint64_t> contentLength);
    asio::awaitable<bool> keepsAlive(const Exchange& x);
    asio::awaitable<void> refuse(std::string_view status);
    bool dueForTurn();
    asio::awaitable<void> lingerAndClose();
    void closeNow();

    Server::Impl& server_;
    SocketIo io_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::string remote_;
    bool expectContinue_ = false;
    bool sentContinue_ = false;
    bool bodyFailed_ = false;
    // The body needed more than the buffer may hold (see kBufferLimit).
    bool bodyOverflow_ = false;
    std::string bodyError_;
    // Requests answered since this connection last waited for its client.
    unsigned servedWithoutWait_ = 0;
    // Waiting for the first byte of the next request: an orderly stop
    // closes the connection at once.
    bool waitingIdle_ = false;
};

// ---- the request loop -----------------------------------------------------

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    (void)self;  // keeps the connection alive while its coroutine runs
    try {
        for (;;) {
            // Read: the head, whole; the body waits for the plan.
            Exchange x;
            const HeadRead head = co_await readHead(x.req);
            if (head == HeadRead::closed) break;
            if (head != HeadRead::ok) {
                co_await refuse(head == HeadRead::tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request");
                break;
            }
            // Taken once the whole head is in: checks begun after it serve it.
            const std::uint64_t arrived = util::arrivalMark();

            // Plan: what answers it, where that runs, and whether it gets
            // the body (one routing decision). Run: the body in as
            // planned, then the answer.
            if (x.req.method == "OPTIONS" && x.req.target == "*") {
                // Answered here, before any handler sees it.
                x.w.header().set("Content-Length", "0");
                x.w.writeHeader(200);
            } else {
                const Dispatch routed = dispatch(x.req);
                if (!co_await runHandler(x, routed, arrived)) break;
            }

            // Write: the reply, then on to the next request or the close.
            const bool keepAlive = co_await keepsAlive(x);
            if (!co_await writeReply(x, keepAlive)) break;
            if (!keepAlive) {
                if (!parser_->is_done() || bodyFailed_ || buffer_.size() > 0) co_await lingerAndClose();
                break;
            }
            parser_.reset();
            if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferCap) buffer_.shrink_to_fit();
            if (dueForTurn()) co_await asio::post(io_.socket().get_executor(), asio::use_awaitable);
        }
    } catch (const std::exception& e) {
        util::logLine(std::string("http: connection error: ") + e.what());
    }
    closeNow();
}

// ---- read -----------------------------------------------------------------

asio::awaitable<Connection::HeadRead> Connection::readHead(Request& req) {
    std::size_t headerEnd = 0;
    const HeadRead got = co_await awaitHead(headerEnd);
    if (got != HeadRead::ok) co_return got;
    co_return parseHead(headerEnd, req) ? HeadRead::ok : HeadRead::malformed;
}

asio::awaitable<Connection::HeadRead> Connection::awaitHead(std::size_t& headerEnd) {
    std::size_t scanned = 0;
    for (;;) {
        const char* data = static_cast<const char*>(buffer_.data().data());
        std::string_view have(data, buffer_.size());
        // A line feed up to two bytes before the last scan's end may yet
        // begin the empty line.
        const std::size_t end = headerBlockEnd(have, scanned >= 2 ? scanned - 2 : 0);
        if (end != std::string_view::npos) {
            headerEnd = end;
            co_return headerEnd > kHeaderLimit ? HeadRead::tooLarge : HeadRead::ok;
        }
        scanned = have.size();
        if (have.size() >= kHeaderLimit) co_return HeadRead::tooLarge;

        std::size_t want = std::clamp(buffer_.capacity() - buffer_.size(), kMinRead, kMaxRead);
        // Between requests a stopping server lets the connection go.
        const bool idle = buffer_.size() == 0;
        if (idle && server_.draining.load()) co_return HeadRead::closed;
        waitingIdle_ = idle;
        const std::size_t got = co_await io_.receiveSome(buffer_, want);
        waitingIdle_ = false;
        if (got == 0) co_return HeadRead::closed;
    }
}

bool Connection::parseHead(std::size_t headerEnd, Request& req) {
    std::string_view block(static_cast<const char*>(buffer_.data().data()), headerEnd);
    parser_.emplace(req, kHeaderLimit);
    const bool ok = parser_->parseHead(block);
    buffer_.consume(headerEnd);
    if (!ok) {
        parser_.reset();
        return false;
    }
    req.remoteAddr = remote_;

    expectContinue_ = false;
    sentContinue_ = false;
    bodyFailed_ = false;
    bodyOverflow_ = false;
    bodyError_.clear();
    if (!parser_->is_done() && req.atLeastHTTP11()) {
        if (auto expect = req.headers.get("Expect")) expectContinue_ = hasToken(*expect, "100-continue");
    }
    return true;
}

// ---- plan -----------------------------------------------------------------

Dispatch Connection::dispatch(const Request& req) const {
    if (server_.options.dispatcher) return server_.options.dispatcher(req);
    return Dispatch::toHandler(server_.handler, server_.options.planner ? server_.options.planner(req) : RequestPlan{});
}

// ---- run ------------------------------------------------------------------

// Receives the body when the plan says the handler reads it, then runs the
// dispatched answer where the plan says. False when the connection must close
// without a reply of the handler's (the body overflowed the buffer, or the
// handler threw).
asio::awaitable<bool> Connection::runHandler(Exchange& x, const Dispatch& dispatch, std::uint64_t arrived) {
    const RequestPlan& plan = dispatch.plan();
    Request& req = x.req;
    NoBody noBody(parser_->is_done() && parser_->bodyBytes() == 0);
    req.body = &noBody;
    if (plan.readsBody) {
        x.spool.emplace(server_.options.bodyMemoryBudget, server_.options.tempDir, req.contentLength.value_or(0),
                        *server_.options.env);
        if (!parser_->is_done()) co_await receiveBody(*x.spool);
        if (bodyOverflow_) {
            co_await refuse("400 Bad Request");
            co_return false;
        }
        // The whole body in its file, so readers may refer to it in place.
        if (auto st = x.spool->finish(); !st && !bodyFailed_) {
            bodyFailed_ = true;
            bodyError_ = st.error().message;
        }
        x.failure.message = bodyError_;
        x.spoolReader.emplace(*x.spool, bodyFailed_ ? &x.failure : nullptr);
        req.body = &*x.spoolReader;
    }
    // Goes to the back of the thread's queue: the connections that became
    // readable with this one take in their requests first.
    if (plan.onIoThread && plan.sharesFreshnessCheck) co_await asio::post(io_.socket().get_executor(), asio::use_awaitable);
    bool handlerOk = true;
    auto call = [&] {
        try {
            dispatch.run(x.w, req);
        } catch (const std::exception& e) {
            handlerOk = false;
            util::logLine("http: panic serving " + remote_ + ": " + e.what());
        } catch (...) {
            handlerOk = false;
            util::logLine("http: panic serving " + remote_ + ": unknown exception");
        }
    };
    if (plan.onIoThread) {
        req.arrival = arrived;
        call();
    } else {
        co_await runOnPool(server_.pool, call);
    }
    req.body = nullptr;
    co_return handlerOk;
}

asio::awaitable<void> Connection::receiveBody(BodySpool& spool) {
    if (expectContinue_ && !sentContinue_) {
        sentContinue_ = true;
        error_code ec;
        co_await asio::async_write(io_.socket(), asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            bodyFailed_ = true;
            bodyError_ = bodyErrorText(ec);
            co_return;
        }
    }
    if (buffer_.capacity() < kBodyBuffer) buffer_.reserve(kBodyBuffer);
    while (!parser_->is_done()) {
        auto room = spool.prepare();
        if (!room) {
            bodyFailed_ = true;
            bodyError_ = room.error().message;
            co_return;
        }
        parser_->setOutput(room->data(), room->size());
        error_code ec;
        co_await bhttp::async_read_some(io_.socket(), buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
        spool.commit(room->size() - parser_->outputLeft());
        parser_->setOutput(nullptr, 0);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            bodyFailed_ = true;
            bodyOverflow_ = ec == bhttp::error::buffer_overflow;
            bodyError_ = bodyErrorText(ec);
            co_return;
        }
    }
}

// ---- write ----------------------------------------------------------------

// Whether the connection stays open after this reply. Skips the body the
// handler left unread when that is cheap enough.
asio::awaitable<bool> Connection::keepsAlive(const Exchange& x) {
    const Request& req = x.req;
    bool keepAlive = parser_->keep_alive() && !bodyFailed_;
    // HTTP/1.0 has no transfer codings: a proxy in between may frame
    // this request differently, so nothing after it is trusted.
    if (parser_->sawTransferEncoding() && !req.atLeastHTTP11()) keepAlive = false;
    for (const auto& [name, value] : x.w.sentHeaders().fields()) {
        if (equalsIgnoreCase(name, "Connection") && hasToken(value, "close")) keepAlive = false;
    }
    // A stopping server answers this request and then closes.
    if (server_.draining.load()) keepAlive = false;
    // An HTTP/1.0 reply of unknown length ends where its connection closes.
    if (!x.w.lengthKnown() && !req.atLeastHTTP11() && req.method != "HEAD") keepAlive = false;
    if (keepAlive && !parser_->is_done()) keepAlive = co_await drainBody(req.contentLength);
    // A handler that left much of its body unread ends the connection,
    // as if the rest were still to be skipped.
    if (keepAlive && x.spoolReader && x.spoolReader->unread() > kMaxDrain) keepAlive = false;
    co_return keepAlive;
}

asio::awaitable<bool> Connection::drainBody(std::optional<std::uint64_t> contentLength) {
    if (bodyFailed_) co_return false;
    // A client waiting for "100 Continue" may never send the body.
    if (expectContinue_ && !sentContinue_) co_return false;
    if (contentLength && *contentLength - parser_->bodyBytes() > kMaxDrain) co_return false;
    std::array<char, 8192> scratch;
    // Every byte read counts, not only body bytes: a chunked body may be
    // mostly chunk sizes, extensions and trailers. The parser is fed here
    // rather than through a read that parses until it needs a buffer, which
    // would go on reading for as long as the body brings no body bytes.
    std::uint64_t read = 0;
    while (!parser_->is_done()) {
        if (buffer_.size() > 0) {
            parser_->setOutput(scratch.data(), scratch.size());
            error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            parser_->setOutput(nullptr, 0);
            buffer_.consume(used);
            if (ec == bhttp::error::need_buffer) continue;  // scratch was full; parse on
            if (ec && ec != bhttp::error::need_more) co_return false;
            if (!ec && used > 0) continue;
        }
        if (read > kMaxDrain) co_return false;
        const std::size_t room = std::min(kMaxRead, buffer_.max_size() - buffer_.size());
        if (room == 0) co_return false;
        const std::size_t n = co_await io_.receiveSome(buffer_, room);
        if (n == 0) co_return false;
        read += n;
    }
    co_return true;
}

asio::awaitable<bool> Connection::writeReply(Exchange& x, bool keepAlive) {
    const ResponseWriter& w = x.w;
    ReplyDescription reply;
    reply.status = w.wroteHeader() ? w.status() : 200;
    reply.fields = &w.sentHeaders();
    reply.bodySize = w.bodySize();
    reply.lengthUnknown = !w.lengthKnown();
    reply.headRequest = x.req.method == "HEAD";
    reply.keepAlive = keepAlive;
    reply.http11 = x.req.atLeastHTTP11();
    reply.date = currentHTTPDate();
    ReplyHead head = buildReplyHead(reply);
    if (!head.bodyFollows) co_return co_await io_.sendParts(head.bytes);
    co_return co_await io_.sendReply(std::move(head.bytes), w, head.chunked);
}

// Answers a request that cannot be read, and closes.
asio::awaitable<void> Connection::refuse(std::string_view status) {
    std::string reply = fixedReply(status, status, currentHTTPDate());
    if (co_await io_.sendParts(reply)) co_await lingerAndClose();
}

// Reads and writes go straight to the descriptor and return at once while
// the client keeps up, so a client that pipelines requests would otherwise
// keep the thread to itself: after a few requests served without waiting,
// the connection lets the thread's others go first.
bool Connection::dueForTurn() {
    if (io_.takeWaited()) servedWithoutWait_ = 0;
    if (++servedWithoutWait_ < kTurn) return false;
    servedWithoutWait_ = 0;
    return true;
}

// ---- close ----------------------------------------------------------------

void Connection::closeNow() {
    server_.unregisterConnection(this);
    error_code ec;
    io_.socket().shutdown(tcp::socket::shutdown_both, ec);
    io_.socket().close(ec);
}

asio::awaitable<void> Connection::lingerAndClose() {
    error_code ec;
    tcp::socket& socket = io_.socket();
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        auto self = shared_from_this();
        asio::steady_timer timer(socket.get_executor(), kLingerTime);
        timer.async_wait([self](const error_code& e) {
            if (e) return;
            error_code ignored;
            self->io_.socket().cancel(ignored);
        });
        std::array<char, 4096> scratch;
        for (;;) {
            co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        timer.cancel();
    }
    closeNow();
}

void Connection::closeIfIdle() {
    if (!waitingIdle_) return;
    error_code ignored;
    io_.socket().cancel(ignored);
}

void closeIfIdle(Connection& c) { c.closeIfIdle(); }

void startConnection(Server::Impl& server, tcp::socket socket, std::string remote) {
    const int fd = socket.native_handle();
    auto ex = socket.get_executor();
    auto conn = std::make_shared<Connection>(server, std::move(socket), std::move(remote));
    server.registerConnection(conn, fd, ex);
    asio::co_spawn(ex, conn->run(conn), asio::detached);
}

}  // namespace http

#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute pop
#endif
