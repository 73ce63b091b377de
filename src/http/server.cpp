#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

// clang 14 cannot lay out the function sanitizer's prologue data for the
// split parts of a coroutine ("Cannot represent a difference across
// sections"), so its sanitizer builds leave that one check out of this file,
// Asio's coroutine templates included.
#if defined(__clang__) && __clang_major__ < 15
#pragma clang attribute push(__attribute__((no_sanitize("function"))), apply_to = function)
#endif

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body_spool.h"
#include "http/http_date.h"
#include "http/status.h"
#include "http/url.h"
#include "util/arrival.h"
#include "util/log.h"

namespace http {

using namespace std::string_view_literals;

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
// File ranges up to this size are read into the reply's buffer and leave in
// one write with the head; larger ones go out with sendfile after the head
// (measured: a 20 KB file through the buffer ran at about half of sendfile's
// rate, the copy in and out costing more than the extra call).
constexpr std::uint64_t kCopyFileLimit = 4 * 1024;
constexpr std::size_t kMaxPending = 256 * 1024;
// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Parses straight into a Request (no intermediate field container, and no
// cap on the size of one field value) and hands body bytes to whatever
// buffer the current read supplies.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    explicit RequestParser(Request& req) : req_(req) {}

    void setOutput(char* out, std::size_t n) {
        out_ = out;
        left_ = n;
    }
    std::size_t outputLeft() const { return left_; }
    // Body bytes handed out so far.
    std::uint64_t bodyBytes() const { return bodyBytes_; }
    bool sawTransferEncoding() const { return sawTransferEncoding_; }

private:
    void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                         error_code&) override {
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        req_.versionMajor = version / 10;
        req_.versionMinor = version % 10;
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                       error_code&) override {
        // Trailer fields of a chunked body arrive while the handler runs and
        // may hold views into the headers; they are not kept.
        if (headerDone_) return;
        if (f == bhttp::field::transfer_encoding) sawTransferEncoding_ = true;
        req_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override { headerDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(boost::beast::string_view body, error_code& ec) {
        std::size_t n = std::min(body.size(), left_);
        if (n > 0) {
            std::memcpy(out_, body.data(), n);
            out_ += n;
            left_ -= n;
            bodyBytes_ += n;
        }
        // Stops the parser until the next read supplies room.
        if (n < body.size()) ec = bhttp::error::need_buffer;
        return n;
    }

    Request& req_;
    char* out_ = nullptr;
    std::size_t left_ = 0;
    std::uint64_t bodyBytes_ = 0;
    bool sawTransferEncoding_ = false;
    bool headerDone_ = false;
};

std::string_view currentDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cached = formatHTTPDate(now);
        cachedSecond = now;
    }
    return cached;
}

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

// Header blocks holding "Content-Length:" with an empty value are rare; the
// check runs only when the block mentions the field at all.
bool isEmptyContentLengthLine(std::string_view line) {
    constexpr std::string_view kName = "content-length";
    if (line.size() < kName.size() + 1 || !equalsIgnoreCase(line.substr(0, kName.size()), kName)) return false;
    if (line[kName.size()] != ':') return false;
    for (char c : line.substr(kName.size() + 1)) {
        if (c != ' ' && c != '\t') return false;
    }
    return true;
}

std::optional<std::string> withoutEmptyContentLength(std::string_view block) {
    bool mentioned = false;
    for (std::size_t i = 0; i + 14 <= block.size(); ++i) {
        if ((block[i] == 'c' || block[i] == 'C') && equalsIgnoreCase(block.substr(i, 14), "content-length")) {
            mentioned = true;
            break;
        }
    }
    if (!mentioned) return std::nullopt;
    std::string out;
    bool dropped = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t eol = block.find("\r\n", pos);
        std::size_t next = eol == std::string_view::npos ? block.size() : eol + 2;
        std::string_view line = block.substr(pos, (eol == std::string_view::npos ? block.size() : eol) - pos);
        // A folded continuation line would give the field a value after all.
        const bool folded = next < block.size() && (block[next] == ' ' || block[next] == '\t');
        if (pos != 0 && !folded && isEmptyContentLengthLine(line)) {
            dropped = true;
        } else {
            out.append(block.substr(pos, next - pos));
        }
        pos = next;
    }
    if (!dropped) return std::nullopt;
    return out;
}

std::string bodyErrorText(const error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
        return "unexpected EOF";
    }
    if (ec.category() == boost::system::system_category()) return util::systemReason(ec.value());
    return ec.message();
}

void appendSanitized(std::string& out, std::string_view value) {
    if (util::findEither(value, '\r', '\n') == std::string_view::npos) {
        out.append(value);
        return;
    }
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string fixedReply(std::string_view statusLine, std::string_view body) {
    std::string out;
    out.reserve(200 + body.size());
    out.append("HTTP/1.1 "sv).append(statusLine).append("\r\n"sv);
    out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"sv);
    out.append("Content-Length: "sv).append(std::to_string(body.size())).append("\r\n"sv);
    out.append("Date: "sv).append(currentDate()).append("\r\n\r\n"sv);
    out.append(body);
    return out;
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

}  // namespace

struct Connection;

// One single-threaded io_context per I/O thread, each connection on one of
// them for its whole life: no strands, and no waking of another I/O thread
// between a read and the reply.
std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned n) {
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
}

struct Server::Impl {
    Impl(Handler h, ServerOptions o)
        : contexts(makeContexts(o.ioThreads)),
          handler(std::move(h)),
          options(o),
          pool(std::max(1u, o.workerThreads)),
          acceptor(*contexts.front()) {}

    asio::io_context& nextContext() { return *contexts[nextIndex++ % contexts.size()]; }

    util::Status openListener(const tcp::endpoint& ep, const std::string& addrText);
    asio::awaitable<void> acceptLoop();
    void finishAccepting(util::Error err);
    void registerConnection(const std::shared_ptr<Connection>& c, int fd);
    void unregisterConnection(Connection* c);
    void awaitSignal();

    // Declared first so they go last: their abandoned handlers may still
    // refer to the members below when they are destroyed. The first one
    // also runs the accept loop.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::size_t nextIndex = 0;  // used by the accept loop only
    Handler handler;
    ServerOptions options;
    asio::thread_pool pool;
    tcp::acceptor acceptor;
    std::string listenAddrText;  // "[::]:8080", for accept failures
    std::uint16_t port = 0;
    std::vector<std::thread> ioThreads;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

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
        asio::any_io_executor executor;
    };
    std::unordered_map<Connection*, OpenConnection> connections;

    // Signals handled on the first context, when asked for.
    std::optional<asio::signal_set> signals;
    std::function<void(int)> onSignal;
};

// One client connection; its requests are handled one after another.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Server::Impl& s, tcp::socket sock) : server(s), socket(std::move(sock)), buffer(kBufferLimit) {}

    asio::awaitable<void> run(std::shared_ptr<Connection> self);

    enum class HeaderRead { ok, closed, tooLarge };
    asio::awaitable<HeaderRead> readHeader(std::size_t& headerEnd);
    bool parseHeader(std::size_t headerEnd, Request& req);
    asio::awaitable<void> receiveBody(BodySpool& spool);
    asio::awaitable<bool> drainBody(std::optional<std::uint64_t> contentLength);
    asio::awaitable<bool> writeReply(ResponseWriter& w, const Request& req, bool keepAlive);
    asio::awaitable<std::size_t> receiveSome(std::size_t want);
    std::size_t received(std::size_t n, std::size_t room);
    bool dueForTurn();
    asio::awaitable<bool> sendParts(std::string_view a, std::string_view b = {}, bool more = false);
    asio::awaitable<bool> sendFileRange(const FileRange& range);
    asio::awaitable<bool> sendTexts(std::string_view lead, const SharedTexts& shared, std::string_view tail,
                                    bool more);
    asio::awaitable<bool> retryAfter(int err);
    asio::awaitable<void> lingerAndClose();
    void closeNow();

    Server::Impl& server;
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    std::optional<RequestParser> parser;
    std::string remote;
    bool expectContinue = false;
    bool sentContinue = false;
    bool bodyFailed = false;
    // The body needed more than the buffer may hold (see kBufferLimit).
    bool bodyOverflow = false;
    std::string bodyError;
    // Requests answered since this connection last waited for its client;
    // past a few it lets the thread's other connections go first.
    unsigned servedWithoutWait = 0;
    // The last read took less than it had room for: the socket held no
    // more at that moment.
    bool socketDrained = false;
    // Waiting for the first byte of the next request: an orderly stop
    // closes the connection at once.
    bool waitingIdle = false;
};

namespace {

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

// ---- connection ----------------------------------------------------------

asio::awaitable<Connection::HeaderRead> Connection::readHeader(std::size_t& headerEnd) {
    std::size_t scanned = 0;
    for (;;) {
        const char* data = static_cast<const char*>(buffer.data().data());
        std::string_view have(data, buffer.size());
        std::size_t from = scanned >= 3 ? scanned - 3 : 0;
        std::size_t end = have.find("\r\n\r\n", from);
        if (end != std::string_view::npos) {
            headerEnd = end + 4;
            co_return headerEnd > kHeaderLimit ? HeaderRead::tooLarge : HeaderRead::ok;
        }
        scanned = have.size();
        if (have.size() >= kHeaderLimit) co_return HeaderRead::tooLarge;

        std::size_t want = std::clamp(buffer.capacity() - buffer.size(), kMinRead, kMaxRead);
        // Between requests a stopping server lets the connection go.
        const bool idle = buffer.size() == 0;
        if (idle && server.draining.load()) co_return HeaderRead::closed;
        waitingIdle = idle;
        const std::size_t got = co_await receiveSome(want);
        waitingIdle = false;
        if (got == 0) co_return HeaderRead::closed;
    }
}

// Reads what the client has sent straight from the descriptor into the
// buffer; only when nothing has arrived yet does it wait, holding no
// thread. A read that came up short emptied the socket, so the next one
// is left to the reactor's read: it tries once, then waits for the
// client's next bytes without re-arming the descriptor, where a bare wait
// for readiness costs one system call more per request. 0 once the client
// has closed or the connection failed.
asio::awaitable<std::size_t> Connection::receiveSome(std::size_t want) {
    auto room = buffer.prepare(want);
    if (!socketDrained) {
        for (;;) {
            const ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), 0);
            if (n > 0) co_return received(static_cast<std::size_t>(n), room.size());
            if (n == 0) co_return 0;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
            break;
        }
    }
    servedWithoutWait = 0;
    error_code ec;
    const std::size_t n =
        co_await socket.async_receive(room, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return 0;
    co_return received(n, room.size());
}

std::size_t Connection::received(std::size_t n, std::size_t room) {
    buffer.commit(n);
    socketDrained = n < room;
    return n;
}

// Reads and writes go straight to the descriptor and return at once while
// the client keeps up, so a client that pipelines requests would otherwise
// keep the thread to itself: after a few requests served without waiting,
// the connection lets the thread's others go first.
bool Connection::dueForTurn() {
    constexpr unsigned kTurn = 16;
    if (++servedWithoutWait < kTurn) return false;
    servedWithoutWait = 0;
    return true;
}

bool Connection::parseHeader(std::size_t headerEnd, Request& req) {
    std::string_view block(static_cast<const char*>(buffer.data().data()), headerEnd);
    std::optional<std::string> rewritten = withoutEmptyContentLength(block);
    if (rewritten) block = *rewritten;

    parser.emplace(req);
    parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit + 1));
    parser->body_limit(boost::none);
    parser->eager(false);
    error_code ec;
    std::size_t used = parser->put(asio::buffer(block.data(), block.size()), ec);
    buffer.consume(headerEnd);
    if (ec || used != block.size() || !parser->is_header_done()) return false;
    // A transfer coding other than a final "chunked" leaves the body length unknown.
    if (parser->sawTransferEncoding() && !parser->chunked()) return false;

    // From here on a read takes in as much of the body as the buffer holds.
    parser->eager(true);
    if (parser->chunked()) {
        req.contentLength.reset();
    } else {
        auto cl = parser->content_length();
        req.contentLength = cl ? *cl : 0;
    }

    auto target = parseRequestTarget(req.target, req.method == "CONNECT");
    if (!target) return false;
    req.path = std::move(target->path);
    req.rawPath = std::move(target->rawPath);
    req.rawQuery = std::move(target->rawQuery);
    req.hasQuery = target->hasQuery;
    req.remoteAddr = remote;

    expectContinue = false;
    sentContinue = false;
    bodyFailed = false;
    bodyOverflow = false;
    bodyError.clear();
    if (!parser->is_done() && req.atLeastHTTP11()) {
        if (auto expect = req.headers.get("Expect")) expectContinue = hasToken(*expect, "100-continue");
    }
    return true;
}

asio::awaitable<void> Connection::receiveBody(BodySpool& spool) {
    if (expectContinue && !sentContinue) {
        sentContinue = true;
        error_code ec;
        co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            bodyFailed = true;
            bodyError = bodyErrorText(ec);
            co_return;
        }
    }
    if (buffer.capacity() < kBodyBuffer) buffer.reserve(kBodyBuffer);
    while (!parser->is_done()) {
        auto room = spool.prepare();
        if (!room) {
            bodyFailed = true;
            bodyError = room.error().message;
            co_return;
        }
        parser->setOutput(room->data(), room->size());
        error_code ec;
        co_await bhttp::async_read_some(socket, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
        spool.commit(room->size() - parser->outputLeft());
        parser->setOutput(nullptr, 0);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
            bodyFailed = true;
            bodyOverflow = ec == bhttp::error::buffer_overflow;
            bodyError = bodyErrorText(ec);
            co_return;
        }
    }
}

asio::awaitable<bool> Connection::drainBody(std::optional<std::uint64_t> contentLength) {
    if (bodyFailed) co_return false;
    // A client waiting for "100 Continue" may never send the body.
    if (expectContinue && !sentContinue) co_return false;
    if (contentLength && *contentLength - parser->bodyBytes() > kMaxDrain) co_return false;
    std::array<char, 8192> scratch;
    // Every byte read counts, not only body bytes: a chunked body may be
    // mostly chunk sizes, extensions and trailers. The parser is fed here
    // rather than through a read that parses until it needs a buffer, which
    // would go on reading for as long as the body brings no body bytes.
    std::uint64_t read = 0;
    while (!parser->is_done()) {
        if (buffer.size() > 0) {
            parser->setOutput(scratch.data(), scratch.size());
            error_code ec;
            const std::size_t used = parser->put(buffer.data(), ec);
            parser->setOutput(nullptr, 0);
            buffer.consume(used);
            if (ec == bhttp::error::need_buffer) continue;  // scratch was full; parse on
            if (ec && ec != bhttp::error::need_more) co_return false;
            if (!ec && used > 0) continue;
        }
        if (read > kMaxDrain) co_return false;
        const std::size_t room = std::min(kMaxRead, buffer.max_size() - buffer.size());
        if (room == 0) co_return false;
        const std::size_t n = co_await receiveSome(room);
        if (n == 0) co_return false;
        read += n;
    }
    co_return true;
}

asio::awaitable<bool> Connection::writeReply(ResponseWriter& w, const Request& req, bool keepAlive) {
    int status = w.wroteHeader() ? w.status() : 200;
    if (status < 100 || status > 999) status = 500;
    const bool isHead = req.method == "HEAD";
    const bool bodyAllowed = bodyAllowedForStatus(status);
    const std::uint64_t size = bodyAllowed ? w.bodySize() : 0;

    std::string head;
    head.reserve(256);
    head.append("HTTP/1.1 "sv);
    char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10), 0};
    head.append(code, 3).push_back(' ');
    std::string_view text = statusText(status);
    if (text.empty()) {
        head.append("status code "sv).append(code, 3);
    } else {
        head.append(text);
    }
    head.append("\r\n"sv);

    bool hasDate = false;
    bool hasConnection = false;
    std::optional<std::string_view> handlerLength;
    for (const auto& [name, value] : w.sentHeaders().fields()) {
        if (equalsIgnoreCase(name, "Content-Length")) {
            if (!handlerLength) handlerLength = value;
            continue;
        }
        if (equalsIgnoreCase(name, "Transfer-Encoding")) continue;
        if (equalsIgnoreCase(name, "Connection")) {
            // Closing overrides whatever the handler asked for.
            if (!keepAlive && !hasToken(value, "close")) continue;
            hasConnection = true;
        }
        if (equalsIgnoreCase(name, "Date")) hasDate = true;
        head.append(name).append(": "sv);
        appendSanitized(head, value);
        head.append("\r\n"sv);
    }
    if (bodyAllowed) {
        if (!isHead || size > 0) {
            head.append("Content-Length: "sv).append(std::to_string(size)).append("\r\n"sv);
        } else if (handlerLength) {
            head.append("Content-Length: "sv);
            appendSanitized(head, *handlerLength);
            head.append("\r\n"sv);
        }
    }
    if (!hasDate) head.append("Date: "sv).append(currentDate()).append("\r\n"sv);
    if (!hasConnection) {
        if (!keepAlive && req.atLeastHTTP11()) {
            head.append("Connection: close\r\n"sv);
        } else if (keepAlive && !req.atLeastHTTP11()) {
            head.append("Connection: keep-alive\r\n"sv);
        }
    }
    head.append("\r\n"sv);

    if (isHead || !bodyAllowed || size == 0) co_return co_await sendParts(head);
    if (w.parts().empty()) co_return co_await sendParts(head, w.body());

    // Bytes, file ranges and shared texts in order. Small ranges are copied
    // in with the bytes around them; large ones go from the file to the
    // socket. Shared texts go out from where they are, with the bytes
    // around them.
    std::string pending = std::move(head);
    for (const BodyPart& part : w.parts()) {
        pending.append(part.bytes);
        if (!part.shared.texts.empty()) {
            const bool last = &part == &w.parts().back();
            if (!co_await sendTexts(pending, part.shared, last ? std::string_view(w.body()) : std::string_view(), !last)) {
                co_return false;
            }
            if (last) co_return true;
            pending.clear();
            continue;
        }
        const FileRange& file = part.file;
        if (!file.file || file.length == 0) continue;
        if (file.length <= kCopyFileLimit) {
            if (pending.size() + file.length > kMaxPending) {
                if (!co_await sendParts(pending, {}, true)) co_return false;
                pending.clear();
            }
            bool whole = true;
            const std::size_t at = pending.size();
            const std::size_t length = static_cast<std::size_t>(file.length);
            // Read straight into the reply's buffer, without zeroing it first.
            pending.resize_and_overwrite(at + length, [&](char* p, std::size_t) {
                std::size_t done = 0;
                while (done < length) {
                    ssize_t got = ::pread(file.file->get(), p + at + done, length - done,
                                          static_cast<off_t>(file.offset + done));
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) break;
                    done += static_cast<std::size_t>(got);
                }
                whole = done == length;
                return at + done;
            });
            // A file that shrank cannot fill the promised length: drop the connection.
            if (!whole) co_return false;
            continue;
        }
        if (!co_await sendParts(pending, {}, true)) co_return false;
        pending.clear();
        if (!co_await sendFileRange(file)) co_return false;
    }
    co_return co_await sendParts(pending, w.body());
}

// After a non-blocking write failed with err: true to try again (it was
// interrupted, or the socket has room now), false when the connection is
// gone. Waiting for room holds no thread.
asio::awaitable<bool> Connection::retryAfter(int err) {
    if (err == EINTR) co_return true;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return false;
    servedWithoutWait = 0;
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Sends a and then b straight on the descriptor, in one system call while
// the socket takes them (a reply's head and body); with more, bytes to
// follow may join them in one segment. The socket is non-blocking: a full
// send buffer waits for room without holding a thread.
asio::awaitable<bool> Connection::sendParts(std::string_view a, std::string_view b, bool more) {
    const int fd = socket.native_handle();
    while (!a.empty() || !b.empty()) {
        iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
        msghdr msg{};
        msg.msg_iov = a.empty() ? parts + 1 : parts;
        msg.msg_iovlen = a.empty() || b.empty() ? 1 : 2;
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n >= 0) {
            auto sent = static_cast<std::size_t>(n);
            const std::size_t fromA = std::min(sent, a.size());
            a.remove_prefix(fromA);
            b.remove_prefix(sent - fromA);
            continue;
        }
        if (!co_await retryAfter(errno)) co_return false;
    }
    co_return true;
}

// Sends lead, the shared texts with their separators, and tail straight on
// the descriptor, many pieces to a system call; with more, bytes to follow
// may join them in one segment. Nothing is copied.
asio::awaitable<bool> Connection::sendTexts(std::string_view lead, const SharedTexts& shared, std::string_view tail,
                                            bool more) {
    const int fd = socket.native_handle();
    // Pieces in order: lead, text, separator, text, ..., text, tail.
    const std::size_t pieces = 2 * shared.texts.size() + 1;
    auto piece = [&](std::size_t k) -> std::string_view {
        if (k == 0) return lead;
        if (k == pieces - 1) return tail;
        return k % 2 == 1 ? shared.texts[k / 2] : shared.separator;
    };
    constexpr std::size_t kBatch = 256;
    std::array<iovec, kBatch> iov;
    std::size_t next = 0;    // the first piece not wholly sent
    std::size_t offset = 0;  // bytes of it already sent
    // Steps past sent bytes, and past pieces with nothing (left) to send.
    auto advance = [&](std::size_t sent) {
        while (next < pieces) {
            const std::size_t left = piece(next).size() - offset;
            if (sent < left) {
                offset += sent;
                return;
            }
            sent -= left;
            ++next;
            offset = 0;
        }
    };
    advance(0);
    while (next < pieces) {
        std::size_t n = 0;
        std::size_t k = next;
        for (; k < pieces && n < kBatch; ++k) {
            std::string_view p = piece(k);
            if (k == next) p.remove_prefix(offset);
            if (!p.empty()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = n;
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more || k < pieces ? MSG_MORE : 0));
        if (sent >= 0) {
            advance(static_cast<std::size_t>(sent));
            continue;
        }
        if (!co_await retryAfter(errno)) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> Connection::sendFileRange(const FileRange& range) {
    const int fd = socket.native_handle();
    off_t offset = static_cast<off_t>(range.offset);
    std::uint64_t left = range.length;
    std::unique_ptr<char[]> chunk;  // for files sendfile cannot take
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
        ssize_t n;
        if (!chunk) {
            n = ::sendfile(fd, range.file->get(), &offset, want);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && offset == static_cast<off_t>(range.offset)) {
                chunk = std::make_unique<char[]>(kMaxRead);
                continue;
            }
        } else {
            ssize_t got = ::pread(range.file->get(), chunk.get(), std::min<std::size_t>(want, kMaxRead), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) co_return false;
            const bool last = static_cast<std::uint64_t>(got) >= left;
            if (!co_await sendParts(std::string_view(chunk.get(), static_cast<std::size_t>(got)), {}, !last)) co_return false;
            n = got;
            offset += got;
        }
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        // A file that shrank cannot fill the promised length: drop the connection.
        if (n == 0) co_return false;
        if (!co_await retryAfter(errno)) co_return false;
    }
    co_return true;
}

void Connection::closeNow() {
    server.unregisterConnection(this);
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

asio::awaitable<void> Connection::lingerAndClose() {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        auto self = shared_from_this();
        asio::steady_timer timer(socket.get_executor(), kLingerTime);
        timer.async_wait([self](const error_code& e) {
            if (e) return;
            error_code ignored;
            self->socket.cancel(ignored);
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

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    (void)self;  // keeps the connection alive while its coroutine runs
    try {
        for (;;) {
            std::size_t headerEnd = 0;
            HeaderRead hr = co_await readHeader(headerEnd);
            if (hr == HeaderRead::closed) break;
            if (hr == HeaderRead::tooLarge) {
                std::string reply = fixedReply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
                if (co_await sendParts(reply)) co_await lingerAndClose();
                break;
            }

            Request req;
            if (!parseHeader(headerEnd, req)) {
                parser.reset();
                std::string reply = fixedReply("400 Bad Request", "400 Bad Request");
                if (co_await sendParts(reply)) co_await lingerAndClose();
                break;
            }
            // Taken once the whole head is in: checks begun after it serve it.
            const std::uint64_t arrived = util::arrivalMark();
            ResponseWriter w;
            bool handlerOk = true;
            std::optional<BodySpool> spool;
            std::optional<SpoolReader> spoolReader;
            util::Error failure;
            if (req.method == "OPTIONS" && req.target == "*") {
                // Answered here, before any handler sees it.
                w.header().set("Content-Length", "0");
                w.writeHeader(200);
            } else {
                const RequestPlan plan = server.options.planner ? server.options.planner(req) : RequestPlan{};
                NoBody noBody(parser->is_done() && parser->bodyBytes() == 0);
                req.body = &noBody;
                if (plan.readsBody) {
                    spool.emplace(server.options.bodyMemoryBudget, server.options.tempDir,
                                  req.contentLength.value_or(0), *server.options.env);
                    if (!parser->is_done()) co_await receiveBody(*spool);
                    if (bodyOverflow) {
                        std::string reply = fixedReply("400 Bad Request", "400 Bad Request");
                        if (co_await sendParts(reply)) co_await lingerAndClose();
                        break;
                    }
                    // The whole body in its file, so readers may refer to it in place.
                    if (auto st = spool->finish(); !st && !bodyFailed) {
                        bodyFailed = true;
                        bodyError = st.error().message;
                    }
                    failure.message = bodyError;
                    spoolReader.emplace(*spool, bodyFailed ? &failure : nullptr);
                    req.body = &*spoolReader;
                }
                // Goes to the back of the thread's queue: the connections that
                // became readable with this one take in their requests first.
                if (plan.onIoThread && plan.sharesChecks) co_await asio::post(socket.get_executor(), asio::use_awaitable);
                auto call = [&] {
                    try {
                        server.handler(w, req);
                    } catch (const std::exception& e) {
                        handlerOk = false;
                        util::logLine("http: panic serving " + remote + ": " + e.what());
                    } catch (...) {
                        handlerOk = false;
                        util::logLine("http: panic serving " + remote + ": unknown exception");
                    }
                };
                if (plan.onIoThread) {
                    util::ServingArrival serving(arrived);
                    call();
                } else {
                    co_await runOnPool(server.pool, call);
                }
                req.body = nullptr;
            }
            if (!handlerOk) break;

            bool keepAlive = parser->keep_alive() && !bodyFailed;
            // HTTP/1.0 has no transfer codings: a proxy in between may frame
            // this request differently, so nothing after it is trusted.
            if (parser->sawTransferEncoding() && !req.atLeastHTTP11()) keepAlive = false;
            for (const auto& [name, value] : w.sentHeaders().fields()) {
                if (equalsIgnoreCase(name, "Connection") && hasToken(value, "close")) keepAlive = false;
            }
            // A stopping server answers this request and then closes.
            if (server.draining.load()) keepAlive = false;
            if (keepAlive && !parser->is_done()) keepAlive = co_await drainBody(req.contentLength);
            // A handler that left much of its body unread ends the connection,
            // as if the rest were still to be skipped.
            if (keepAlive && spoolReader && spoolReader->unread() > kMaxDrain) keepAlive = false;

            if (!co_await writeReply(w, req, keepAlive)) break;
            if (!keepAlive) {
                if (!parser->is_done() || bodyFailed || buffer.size() > 0) {
                    co_await lingerAndClose();
                }
                break;
            }
            parser.reset();
            if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCap) buffer.shrink_to_fit();
            if (dueForTurn()) co_await asio::post(socket.get_executor(), asio::use_awaitable);
        }
    } catch (const std::exception& e) {
        util::logLine(std::string("http: connection error: ") + e.what());
    }
    closeNow();
}

// ---- server --------------------------------------------------------------

void Server::Impl::registerConnection(const std::shared_ptr<Connection>& c, int fd) {
    std::lock_guard lock(mu);
    connections.emplace(c.get(), OpenConnection{fd, c, c->socket.get_executor()});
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

        auto conn = std::make_shared<Connection>(*this, std::move(sock));
        auto peer = conn->socket.remote_endpoint(ignored);
        conn->remote = ignored ? std::string() : endpointText(peer);
        registerConnection(conn, fd);
        auto ex = conn->socket.get_executor();
        asio::co_spawn(ex, conn->run(conn), asio::detached);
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
                auto conn = weak.lock();
                if (!conn || !conn->waitingIdle) return;
                error_code ignored;
                conn->socket.cancel(ignored);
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
