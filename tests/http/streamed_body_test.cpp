// Reply bodies made while they are sent: the bytes arrive whole and in
// order after a head stating their length (or in chunks, or until the close
// for HTTP/1.0, when the length is not known), HEAD gets the head alone, a
// source that fails or miscounts ends the connection, and a client that
// stops reading or leaves holds only its own connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "http/body_source.h"
#include "http/query.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

// The byte at position i of every test body: no two neighbouring buffers
// look alike, so a lost, doubled or reordered piece shows.
char bodyByte(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }

std::string expectedBody(std::uint64_t n) {
    std::string s(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) s[i] = bodyByte(i);
    return s;
}

// The target that asks the test server for a body of n bytes, with more
// of the query after it.
std::string bodyTarget(std::uint64_t n, std::string_view query = {}) {
    std::string target = "/";
    target += std::to_string(n);
    target += query;
    return target;
}

// Makes `length` bytes, at most `step` per call; can be told to fail or to
// make a different number of bytes than it states. Counts the sources alive
// and the bytes made, so tests see what a stalled or departed client holds.
class Counting final : public http::BodySource {
public:
    struct Shared {
        std::atomic<int> alive{0};
        std::atomic<std::uint64_t> made{0};
    };
    Counting(Shared& shared, std::uint64_t makes, std::size_t step, std::uint64_t failAt)
        : shared_(shared), makes_(makes), step_(step), failAt_(failAt) {
        ++shared_.alive;
    }
    ~Counting() override { --shared_.alive; }

    util::Result<std::size_t> produce(char* out, std::size_t room) override {
        EXPECT_GE(room, kMinRoom);
        if (at_ >= failAt_) return util::fail("made up");
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({room, step_, makes_ - at_}));
        for (std::size_t i = 0; i < n; ++i) out[i] = bodyByte(at_ + i);
        at_ += n;
        shared_.made += n;
        return n;
    }

private:
    Shared& shared_;
    std::uint64_t makes_;
    std::size_t step_;
    std::uint64_t failAt_;
    std::uint64_t at_ = 0;
};

// GET /<length>?makes=<n>&step=<n>&fail=<n>&lead=<text>&tail=<text>;
// with unknown=1 the length is not stated (the source still makes <makes>,
// by default <length> bytes).
class StreamServer {
public:
    StreamServer()
        : server_([this](http::ResponseWriter& w, http::Request& r) {
              auto text = [&](std::string_view key) { return http::firstQueryValue(r.rawQuery, key).value_or(""); };
              auto number = [&](std::string_view key, std::uint64_t fallback) {
                  const std::string v = text(key);
                  return v.empty() ? fallback : std::stoull(v);
              };
              const std::uint64_t length = std::stoull(r.path.substr(1));
              w.header().set("Content-Type", "text/plain");
              w.write(text("lead"));
              std::optional<std::uint64_t> stated = length;
              if (text("unknown") == "1") stated.reset();
              w.writeStream({std::make_shared<Counting>(shared, number("makes", length), number("step", 1 << 30),
                                                        number("fail", UINT64_MAX)),
                             stated});
              w.write(text("tail"));
          }) {}

    std::uint16_t port() const { return server_.port(); }
    Counting::Shared shared;

private:
    testsupport::TestServer server_;
};

TEST(StreamedBody, ArrivesWholeAfterItsLength) {
    StreamServer s;
    struct Case {
        std::string target;
        std::string body;
    };
    const std::string big = expectedBody(3 * 1024 * 1024 + 17);
    const Case cases[] = {
        {"/0", ""},
        {"/5", expectedBody(5)},
        {"/3145745", big},                                      // many buffers
        {"/3145745?step=1000", big},                            // small pieces, many per buffer
        {"/300000?lead=head-&tail=-tail", "head-" + expectedBody(300000) + "-tail"},
        {"/0?lead=x&tail=y", "xy"},
    };
    testsupport::Connection c(s.port());  // one connection, kept open between replies
    for (const Case& k : cases) {
        ASSERT_TRUE(c.send(testsupport::buildRequest("GET", k.target))) << k.target;
        auto r = c.readResponse();
        ASSERT_TRUE(r) << k.target;
        EXPECT_EQ(r->status, 200) << k.target;
        EXPECT_EQ(r->header("Content-Length"), std::to_string(k.body.size())) << k.target;
        EXPECT_TRUE(r->body == k.body) << k.target << ": " << r->body.size() << " bytes";
    }
    // An HTTP/1.0 client gets the same length, and the connection closes.
    auto old = testsupport::roundTrip(s.port(), testsupport::buildRequest("GET", "/300000", {}, std::nullopt, "HTTP/1.0"));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->header("Content-Length"), "300000");
    EXPECT_TRUE(old->body == expectedBody(300000));
}

// The bytes of a chunked body, checked strictly: hex sizes, CRLF after
// each chunk's data, no empty chunk before the last, no trailer fields.
std::optional<std::string> dechunk(std::string_view raw, std::size_t& chunks) {
    std::string out;
    chunks = 0;
    for (;;) {
        const std::size_t eol = raw.find("\r\n");
        if (eol == std::string_view::npos || eol == 0) return std::nullopt;
        const std::string line(raw.substr(0, eol));
        if (line.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
        const std::size_t size = std::stoul(line, nullptr, 16);
        raw.remove_prefix(eol + 2);
        if (size == 0) return raw == "\r\n" ? std::optional(out) : std::nullopt;
        if (raw.size() < size + 2 || raw.substr(size, 2) != "\r\n") return std::nullopt;
        out.append(raw.substr(0, size));
        raw.remove_prefix(size + 2);
        ++chunks;
    }
}

TEST(StreamedBody, WithoutALengthHttp11GetsChunks) {
    StreamServer s;
    struct Case {
        std::string target;
        std::string body;
    };
    // Lengths at and around the edges of the server's buffers (64 KiB the
    // least a source is offered, 256 KiB the most).
    std::vector<Case> cases = {
        {"/0?unknown=1", ""},
        {"/1?unknown=1", expectedBody(1)},
        {"/0?unknown=1&lead=x&tail=y", "xy"},
        {"/300000?unknown=1&lead=head-&tail=-tail", "head-" + expectedBody(300000) + "-tail"},
        {"/3145745?unknown=1&step=1000", expectedBody(3145745)},
    };
    for (std::uint64_t n : {65535ull, 65536ull, 65537ull, 262143ull, 262144ull, 262145ull, 524288ull, 3ull << 20}) {
        cases.push_back({bodyTarget(n, "?unknown=1"), expectedBody(n)});
    }
    testsupport::Connection c(s.port());  // one connection, kept open between replies
    for (const Case& k : cases) {
        ASSERT_TRUE(c.send(testsupport::buildRequest("GET", k.target))) << k.target;
        auto r = c.readResponse();
        ASSERT_TRUE(r) << k.target;
        EXPECT_EQ(r->status, 200) << k.target;
        EXPECT_EQ(r->header("Transfer-Encoding"), "chunked") << k.target;
        EXPECT_EQ(r->header("Content-Length"), std::nullopt) << k.target;
        const std::size_t headEnd = r->raw.find("\r\n\r\n") + 4;
        std::size_t chunks = 0;
        const auto body = dechunk(std::string_view(r->raw).substr(headEnd), chunks);
        ASSERT_TRUE(body) << k.target;
        EXPECT_TRUE(*body == k.body) << k.target << ": " << body->size() << " bytes";
        EXPECT_TRUE(r->body == k.body) << k.target;
        // A chunk per buffer, not one per call of the source.
        EXPECT_LE(chunks, 2 + k.body.size() / (64 * 1024) + 1) << k.target;
    }
    // HEAD says the body comes in chunks, and sends none.
    ASSERT_TRUE(c.send(testsupport::buildRequest("HEAD", "/1000?unknown=1")));
    auto head = c.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head->header("Content-Length"), std::nullopt);
    ASSERT_TRUE(c.send(testsupport::buildRequest("GET", "/7")));
    auto next = c.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, expectedBody(7));
}

TEST(StreamedBody, WithoutALengthHttp10GetsTheBodyUntilTheClose) {
    StreamServer s;
    for (std::uint64_t n : {0ull, 5ull, 262144ull, 1000000ull}) {
        testsupport::Connection c(s.port());
        ASSERT_TRUE(c.send(testsupport::buildRequest("GET", bodyTarget(n, "?unknown=1&tail=!"), {},
                                                     std::nullopt, "HTTP/1.0")));
        const std::string got = c.readUntilClose();
        auto r = testsupport::parseResponse(got);
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(r->header("Content-Length"), std::nullopt) << n;
        EXPECT_EQ(r->header("Transfer-Encoding"), std::nullopt) << n;
        EXPECT_EQ(r->header("Connection"), std::nullopt) << n;  // HTTP/1.0 closes unless told otherwise
        EXPECT_TRUE(r->body == expectedBody(n) + "!") << n << ": " << r->body.size() << " bytes";
    }
    // Asked to keep the connection, it still closes: the close ends the body.
    testsupport::Connection c(s.port());
    ASSERT_TRUE(c.send(testsupport::buildRequest("GET", "/100?unknown=1", {{"Connection", "keep-alive"}}, std::nullopt,
                                                 "HTTP/1.0")));
    auto r = testsupport::parseResponse(c.readUntilClose());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), std::nullopt);
    EXPECT_EQ(r->body, expectedBody(100));
}

TEST(StreamedBody, WithoutALengthAFailingSourceLeavesTheChunksUnfinished) {
    StreamServer s;
    for (const std::string target : {"/1000000?unknown=1&fail=0", "/1000000?unknown=1&fail=500000"}) {
        testsupport::Connection c(s.port());
        ASSERT_TRUE(c.send(testsupport::buildRequest("GET", target)));
        const std::string got = c.readUntilClose();
        EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << target;  // never the last chunk
        EXPECT_FALSE(testsupport::parseResponse(got)) << target;
    }
    auto after = testsupport::roundTrip(s.port(), testsupport::buildRequest("GET", "/3?unknown=1"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, expectedBody(3));
}

TEST(StreamedBody, HeadStatesTheLengthAndMakesNothing) {
    StreamServer s;
    testsupport::Connection c(s.port());
    ASSERT_TRUE(c.send(testsupport::buildRequest("HEAD", "/1000000")));
    auto head = c.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "1000000");
    EXPECT_EQ(head->body, "");
    // The connection goes on with the next request, nothing of a body between.
    ASSERT_TRUE(c.send(testsupport::buildRequest("GET", "/7")));
    auto next = c.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, expectedBody(7));
    EXPECT_EQ(s.shared.made.load(), 7u);
}

TEST(StreamedBody, ASourceThatFailsOrMiscountsEndsTheConnection) {
    StreamServer s;
    const std::string cases[] = {
        "/1000000?fail=0",        // fails at once: the connection closes, maybe before the head
        "/1000000?fail=500000",   // fails midway
        "/1000000?makes=999999",  // ends one byte short
        "/1000000?makes=1000001", // runs one byte over
    };
    for (const std::string& target : cases) {
        testsupport::Connection c(s.port());
        ASSERT_TRUE(c.send(testsupport::buildRequest("GET", target)));
        const std::string got = c.readUntilClose();
        if (got.empty()) continue;  // closed before anything was sent
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << target;
        const std::size_t bodyAt = got.find("\r\n\r\n");
        ASSERT_NE(bodyAt, std::string::npos) << target;
        EXPECT_LT(got.size() - bodyAt - 4, 1000000u) << target;  // never the whole promised body
        EXPECT_TRUE(got.substr(bodyAt + 4) == expectedBody(got.size() - bodyAt - 4)) << target;
    }
    // The server goes on answering.
    auto after = testsupport::roundTrip(s.port(), testsupport::buildRequest("GET", "/3"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, expectedBody(3));
}

// Waits until cond holds, or a generous while passes (to fail, not hang).
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 3000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

TEST(StreamedBody, AClientThatStopsReadingHoldsOnlyItsOwnConnection) {
    StreamServer s;
    constexpr std::uint64_t kLength = 200ull * 1024 * 1024;
    // More stalled clients than I/O threads and workers: none of them holds one.
    std::vector<testsupport::Connection> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.emplace_back(s.port());
        ASSERT_TRUE(stalled.back().send(testsupport::buildRequest("GET", bodyTarget(kLength))));
    }
    // Others are answered meanwhile, bodies made while they are sent included.
    for (int i = 0; i < 5; ++i) {
        auto r = testsupport::roundTrip(s.port(), testsupport::buildRequest("GET", "/400000"));
        ASSERT_TRUE(r) << i;
        EXPECT_TRUE(r->body == expectedBody(400000)) << i;
    }
    // What the stalled ones made is what their sockets took (the kernel's
    // buffers, a few MiB at most) and one buffer more, far from their whole
    // bodies: the making waits for the client.
    EXPECT_TRUE(eventually([&] { return s.shared.made.load() >= 5 * 400000u; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    constexpr std::uint64_t kHeldAtMost = 24ull * 1024 * 1024;
    EXPECT_LT(s.shared.made.load(), 5 * 400000u + 8 * kHeldAtMost);
    // A stalled client that reads again gets its body whole and in order.
    const std::string head = "HTTP/1.1 200 OK\r\n";
    std::string got;
    char buf[1 << 16];
    std::uint64_t bodyBytes = 0;
    std::size_t headEnd = std::string::npos;
    std::uint64_t checked = 0;
    bool inOrder = true;
    while (headEnd == std::string::npos || bodyBytes < kLength) {
        const ssize_t n = ::read(stalled[0].fd(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        if (headEnd == std::string::npos) {
            got.append(buf, static_cast<std::size_t>(n));
            headEnd = got.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            ASSERT_TRUE(got.starts_with(head));
            const std::string rest = got.substr(headEnd + 4);
            for (char ch : rest) inOrder = inOrder && ch == bodyByte(checked++);
            bodyBytes = rest.size();
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) inOrder = inOrder && buf[i] == bodyByte(checked++);
        bodyBytes += static_cast<std::uint64_t>(n);
    }
    EXPECT_EQ(bodyBytes, kLength);
    EXPECT_TRUE(inOrder);
}

// What a socket's buffer may hold: the kernel reports twice the data it
// takes, for its own bookkeeping, so the reported size bounds the data.
std::uint64_t socketBufferLimit(int fd, int option) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, option, &size, &len) != 0 || size <= 0) return 64ull * 1024 * 1024;
    return static_cast<std::uint64_t>(size);
}

// The most a TCP send buffer grows to on this machine (the third figure of
// tcp_wmem), 64 MiB when it cannot be read.
std::uint64_t sendBufferCeiling() {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::uint64_t least = 0, initial = 0, most = 0;
    if (limits >> least >> initial >> most && most > 0) return most;
    return 64ull * 1024 * 1024;
}

TEST(StreamedBody, AClientThatKeptUpAndThenStopsHoldsAFewBuffersMore) {
    StreamServer s;
    constexpr std::uint64_t kLength = 200ull * 1024 * 1024;
    const std::string whole = bodyTarget(kLength);
    for (const std::string& target : {whole, whole + "?unknown=1"}) {
        const std::uint64_t before = s.shared.made.load();
        testsupport::Connection c(s.port());
        ASSERT_TRUE(c.send(testsupport::buildRequest("GET", target)));
        // Far past the point where more buffers are made ahead, then no more.
        constexpr std::uint64_t kRead = 24ull * 1024 * 1024;
        std::vector<char> buf(1 << 16);
        std::uint64_t read = 0;
        while (read < kRead) {
            const ssize_t n = ::read(c.fd(), buf.data(), buf.size());
            ASSERT_GT(n, 0) << target;
            read += static_cast<std::uint64_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // What the sockets hold, and a few buffers, not the whole body. The
        // kernel grows a loopback socket's buffers as far as its limits
        // allow, so the bound follows them.
        const std::uint64_t heldAtMost = socketBufferLimit(c.fd(), SO_RCVBUF) + sendBufferCeiling() + 8ull * 1024 * 1024;
        EXPECT_LT(s.shared.made.load() - before, read + heldAtMost) << target;
        c.close();
    }
    EXPECT_TRUE(eventually([&] { return s.shared.alive.load() == 0; }));
}

TEST(StreamedBody, AClientThatLeavesMidwayLetsItsSourceGo) {
    StreamServer s;
    for (int i = 0; i < 4; ++i) {
        testsupport::Connection c(s.port());
        ASSERT_TRUE(c.send(testsupport::buildRequest("GET", "/100000000")));
        char buf[4096];
        ASSERT_GT(::read(c.fd(), buf, sizeof buf), 0);
        c.close();
    }
    EXPECT_TRUE(eventually([&] { return s.shared.alive.load() == 0; }));
    auto after = testsupport::roundTrip(s.port(), testsupport::buildRequest("GET", "/10"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, expectedBody(10));
    EXPECT_TRUE(eventually([&] { return s.shared.alive.load() == 0; }));
}

}  // namespace
