/*
 * Drives running HTTP servers over loopback sockets and checks the bytes of their replies and
 * whether each connection stays open. The fixture tests share one handler that picks its behaviour
 * by path and records what it saw in a mutex-guarded struct, which the tests read once the reply
 * is back. Other tests build servers with their own thread counts, planners and handlers, to show
 * that blocked handlers, stalled uploads and clients that do not read leave the rest served. The
 * checks with no descriptors left run in child processes, which report through their exit code.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "http/replies.h"
#include "support/descriptors.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

using testsupport::buildRequest;
using testsupport::Connection;
using testsupport::Response;
using testsupport::roundTrip;
using testsupport::TestServer;

// What the handler of the last request saw.
struct Seen {
    // Guards the members below: handlers write them on the server's threads while the test reads
    // them on its own.
    std::mutex mu;
    http::Request last;
    std::string body;
    // Set only by "/echo", when reading the body fails.
    std::string bodyError;
    // Reads that returned data in the last "/pieces" request; the final empty read is not counted.
    std::size_t reads = 0;
    // Counts requests that reached the handler, which lets a test show that a refused one never
    // did.
    int calls = 0;
};

// One handler with a behaviour per path.
http::Handler testHandler(Seen& seen) {
    // Holds seen by reference, so seen must outlive the server that runs this handler.
    return [&seen](http::ResponseWriter& w, http::Request& r) {
        {
            // The inner block ends the lock after the recording. "/echo" and "/pieces" lock the
            // same non-recursive mutex again further down and would deadlock otherwise.
            std::lock_guard lock(seen.mu);
            seen.calls++;
            // Recorded before the path is looked at, so requests whose handler fails or throws are
            // seen too.
            seen.last = r;
        }
        const std::string& p = r.path;
        if (p == "/error") {
            // A wrong length on purpose: writeError has to replace it, and ErrorReplyBytes expects
            // 17 in its place.
            w.header().set("Content-Length", "99");
            http::writeError(w, "Something failed", 400);
        } else if (p == "/json") {
            http::writeJSON(w, 201, "{\"a\":\"b\"}");
        } else if (p == "/empty") {
            http::writeEmptyOK(w);
        } else if (p == "/nothing") {
            // writes nothing at all: an implicit 200 with no body
        } else if (p == "/echo") {
            // Read before the lock is taken, because readAll may have to wait for the client to
            // send the rest.
            auto body = r.readAll();
            std::lock_guard lock(seen.mu);
            if (!body) {
                seen.bodyError = body.error().message;
                http::writeError(w, "bad body", 400);
                return;
            }
            seen.body = *body;
            seen.last = r;  // as it stands once the body has been read
            w.write(*body);
        } else if (p == "/pieces") {
            // Reads the body in small pieces and reports how many reads it took.
            std::string all;
            std::size_t reads = 0;
            // Small on purpose, so that even a short body needs several reads: 8 bytes take at
            // least two.
            char buf[7];
            for (;;) {
                auto n = r.body->read(buf, sizeof buf);
                if (!n) {
                    http::writeError(w, n.error().message, 400);
                    return;
                }
                // A read of zero bytes is the regular end of the body; a failure arrives as an
                // empty result and is handled above.
                if (*n == 0) break;
                ++reads;
                all.append(buf, *n);
            }
            {
                std::lock_guard lock(seen.mu);
                seen.reads = reads;
            }
            w.write(all);
        } else if (p == "/status") {
            // The query is the status itself: "/status?204" gives 204. std::stoi throws on text
            // that is not a number, so callers must send one.
            int code = std::stoi(r.rawQuery);
            w.writeHeader(code);
            // Written for every code, also for 204 and 304, whose replies may not have a body;
            // StatusesWithoutBody checks that the server leaves it out.
            w.write("body");
        } else if (p == "/inject") {
            // The line break inside the value would start a header of its own if it were sent as
            // it stands.
            w.header().set("X-Evil", "a\r\nSet-Cookie: x=1");
            w.write("ok");
        } else if (p == "/throw") {
            // Leaves the handler before anything has been written, so there is no reply begun that
            // could be finished.
            throw std::runtime_error("boom");
        } else {
            w.write("hello");
        }
    };
}

// Only "/echo" and "/pieces" read their body; "/json" answers inline.
http::ServerOptions testOptions() {
    http::ServerOptions o = TestServer::smallOptions();
    // Asked with the request's head to choose how it is run. A path added to the handler that
    // reads its body belongs in the first condition.
    o.planner = [](const http::Request& r) {
        if (r.path == "/echo" || r.path == "/pieces") return http::RequestPlan{false, true};
        if (r.path == "/json") return http::kInlinePlan;
        return http::RequestPlan{false, false};
    };
    return o;
}

// Google Test builds a new fixture for each test, so every test has its own server and its counts
// start at zero.
class ServerTest : public ::testing::Test {
protected:
    ServerTest() : server_(testHandler(seen_), testOptions()) {}
    std::uint16_t port() const { return server_.port(); }

    // Must stay above server_: members are destroyed in reverse order, so the server goes first
    // and no handler is left writing to a destroyed Seen.
    Seen seen_;
    TestServer server_;
};

// Checks the form of an HTTP date only, with two-digit days and GMT; it does not check that the
// weekday fits the date.
const std::regex kDateForm(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// A missing Date gives an empty string, which fails the pattern match instead of dereferencing an
// empty optional.
std::string dateOf(const Response& r) { return r.header("Date").value_or(""); }

TEST_F(ServerTest, ErrorReplyBytes) {
    auto r = roundTrip(port(), buildRequest("GET", "/error"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::regex_match(dateOf(*r), kDateForm)) << dateOf(*r);
    // Comparing the raw reply pins the order of the headers as well. The length is 16 characters
    // of text plus the line feed that writeError adds. The date changes from run to run, so it is
    // copied from the reply itself.
    EXPECT_EQ(r->raw,
              "HTTP/1.1 400 Bad Request\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Content-Length: 17\r\n"
              "Date: " + dateOf(*r) + "\r\n"
              "\r\n"
              "Something failed\n");
}

TEST_F(ServerTest, JSONReplyBytes) {
    auto r = roundTrip(port(), buildRequest("GET", "/json"));
    ASSERT_TRUE(r);
    // The JSON text has 9 characters and writeJSON ends it with a line feed, hence a length of 10.
    EXPECT_EQ(r->raw,
              "HTTP/1.1 201 Created\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 10\r\n"
              "Date: " + dateOf(*r) + "\r\n"
              "\r\n"
              "{\"a\":\"b\"}\n");
}

TEST_F(ServerTest, EmptySuccessReplyBytes) {
    // The request has a one-byte body that the handler never reads; the reply must look the same
    // as without it.
    auto r = roundTrip(port(), buildRequest("PUT", "/empty", {}, "x"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::regex_match(dateOf(*r), kDateForm));
    EXPECT_EQ(r->raw, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + dateOf(*r) + "\r\n\r\n");

    // Here the handler returns without touching the writer, and the reply still has to be
    // complete, with an explicit length of zero.
    auto implicit = roundTrip(port(), buildRequest("GET", "/nothing"));
    ASSERT_TRUE(implicit);
    EXPECT_EQ(implicit->raw, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: " + dateOf(*implicit) + "\r\n\r\n");
}

TEST_F(ServerTest, StatusesWithoutBody) {
    for (int code : {204, 304}) {
        Connection c(port());
        // The second request goes out in the same write, so its reply follows directly. Stray body
        // bytes of the first reply would stand in front of the next status line and spoil its
        // parsing.
        ASSERT_TRUE(c.send(buildRequest("GET", "/status?" + std::to_string(code)) + buildRequest("GET", "/")));
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, code);
        // Neither a zero nor the 4 bytes of the discarded "body" may be announced.
        EXPECT_FALSE(r->header("Content-Length").has_value());
        EXPECT_TRUE(r->header("Date").has_value());
        auto next = c.readResponse();  // proves no body bytes were sent
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "hello");
    }
    // 299 has no standard reason phrase, so the server makes one up from the number.
    auto odd = roundTrip(port(), buildRequest("GET", "/status?299"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->statusLine, "HTTP/1.1 299 status code 299");
}

TEST_F(ServerTest, HeadGetsLengthButNoBody) {
    Connection c(port());
    ASSERT_TRUE(c.send(buildRequest("HEAD", "/") + buildRequest("GET", "/")));
    // The argument tells the client that no body follows, whatever Content-Length says; without it
    // the client would wait for 5 bytes or take them from the next reply.
    auto head = c.readResponse(true);
    ASSERT_TRUE(head);
    // The length "hello" would have had in reply to a GET.
    EXPECT_EQ(head->header("Content-Length"), "5");
    auto get = c.readResponse();
    ASSERT_TRUE(get);
    // If the HEAD reply had carried its body, this one would have been read from the wrong place.
    EXPECT_EQ(get->body, "hello");
}

TEST_F(ServerTest, RequestFields) {
    // The path has an escape to decode, the query one to leave alone, and the second field has
    // blanks around its value and a name in lower case.
    auto r = roundTrip(port(), buildRequest("PATCH", "/a%20b/c?x=1&y=%2F", {{"X-One", "1"}, {"x-two", " 2 "}}, "body"));
    ASSERT_TRUE(r);
    // The reply has arrived, so the handler has already recorded the request.
    std::lock_guard lock(seen_.mu);
    const http::Request& q = seen_.last;
    EXPECT_EQ(q.method, "PATCH");
    EXPECT_EQ(q.target, "/a%20b/c?x=1&y=%2F");
    // Only path is decoded, "%20" becoming a blank; target, rawPath and rawQuery keep the escapes
    // as sent.
    EXPECT_EQ(q.path, "/a b/c");
    EXPECT_EQ(q.rawPath, "/a%20b/c");
    EXPECT_EQ(q.rawQuery, "x=1&y=%2F");
    EXPECT_TRUE(q.hasQuery);
    EXPECT_EQ(q.versionMajor, 1);
    EXPECT_EQ(q.versionMinor, 1);
    // Host, the two given above and the Content-Length of the four-byte body, in the order they
    // were sent.
    ASSERT_EQ(q.headers.fields().size(), 4u);
    EXPECT_EQ(q.headers.fields()[0].first, "Host");
    EXPECT_EQ(q.headers.fields()[1].first, "X-One");
    // Sent as "x-two" with the value " 2 ": names are found whatever their case, and outer blanks
    // are dropped.
    EXPECT_EQ(q.headers.get("X-TWO"), "2");
    EXPECT_EQ(q.contentLength, 4u);
    // The client's port is picked by the system, so only the address can be compared.
    EXPECT_TRUE(q.remoteAddr.starts_with("127.0.0.1:")) << q.remoteAddr;
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
    Connection c(port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(buildRequest("POST", "/echo", {}, "n" + std::to_string(i))));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, "n" + std::to_string(i));
        // Staying open is the default in HTTP/1.1, so the reply does not mention it.
        EXPECT_FALSE(r->header("Connection").has_value());
    }
    // Pipelined: two requests in one write, two replies in order.
    ASSERT_TRUE(c.send(buildRequest("POST", "/echo", {}, "first") + buildRequest("POST", "/echo", {}, "second")));
    // Replies carry nothing that names their request, so the client can match them only by order.
    auto a = c.readResponse();
    auto b = c.readResponse();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "first");
    EXPECT_EQ(b->body, "second");
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
    Connection c(port());
    ASSERT_TRUE(c.send(buildRequest("GET", "/", {{"Connection", "close"}})));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    // The header alone is a promise; this checks that the server keeps it.
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, HTTP10ClosesUnlessKeepAliveAsked) {
    {
        Connection c(port());
        ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        // The reply names the server's own version even when the request came as HTTP/1.0.
        EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
        // An HTTP/1.0 client expects the close, so it goes unannounced.
        EXPECT_FALSE(r->header("Connection").has_value());
        EXPECT_EQ(r->body, "hello");
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        Connection c(port());
        ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        // Here the reply must say so, because an HTTP/1.0 client assumes a close unless told
        // otherwise.
        EXPECT_EQ(r->header("Connection"), "keep-alive");
        // Sent on the same connection, which proves it was kept; the other capitalisation shows
        // that the option's case is ignored.
        ASSERT_TRUE(c.send("GET /json HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
        auto again = c.readResponse();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 201);
    }
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.last.versionMinor, 0);
}

TEST_F(ServerTest, HeaderBlockLimit) {
    // Just under 1 MiB of request line and fields: served.
    std::string under = buildRequest("GET", "/", {{"X-Big", std::string(1048576 - 200, 'a')}});
    // The 200 bytes left free have to hold the request line, Host and the field's name; this makes
    // sure that they do.
    ASSERT_LT(under.size(), 1048576u);
    auto ok = roundTrip(port(), under);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // The same in many lines ended by bare LFs: the limit is the block's as
    // sent, not as it reads once each LF has its CR.
    std::string lines = "GET / HTTP/1.1\nHost: x\n";
    while (lines.size() < 1048576 - 100) lines += "X-Line: abcdefghij\n";
    // Ends the block. Lines of 19 bytes are added up to at least 1048476, so the whole stays below
    // 1048576. With a CR counted for each of the roughly 55,000 lines it would be about 55 KB
    // longer and past the limit.
    lines += "\n";
    auto bare = roundTrip(port(), lines);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 200);

    // Well over: 431, and the connection is closed.
    Connection c(port());
    ASSERT_TRUE(c.send(buildRequest("GET", "/", {{"X-Big", std::string(1048576 + 20000, 'a')}})));
    // Reading until the close checks both things at once: that the reply came and that the
    // connection ended after it.
    std::string raw = c.readUntilClose();
    auto r = testsupport::parseResponse(raw);
    ASSERT_TRUE(r) << raw.substr(0, 200);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Connection"), "close");
    // The server's own refusals end without a line feed, unlike the replies that writeError makes
    // for a handler.
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.calls, 2);  // only the first two requests reached the handler
}

TEST_F(ServerTest, EmptyContentLengthCountsAsAbsent) {
    Connection c(port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n"));
    auto r = c.readResponse();
    // A reply at all shows that the server did not wait for a body of unknown length.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    // The connection stays usable; an empty value with blanks, and beside a chunked body.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\ncontent-length:  \r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n0\r\n\r\n"));
    // With a value, Content-Length beside a chunked body gets a 400, as the lengthThenChunked case
    // shows. Blank, it is passed over and the chunk sizes alone frame the body.
    auto chunked = c.readResponse();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 200);
    EXPECT_EQ(chunked->body, "abc");
    // A value folded onto the next line is not empty.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 2\r\n\r\nok"));
    // The continuation line starts with a blank, so its "2" belongs to Content-Length and the two
    // bytes "ok" are the body.
    auto folded = c.readResponse();
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->body, "ok");
}

// Lines may end in a bare LF, as a person typing a request sends them: the
// request is read as if they ended in CRLF, whatever follows it.
TEST_F(ServerTest, LinesEndedByABareLineFeedAreRead) {
    Connection c(port());
    // Two requests in one write: the first one's body ends where the next begins.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\nHost: x\nContent-Length: 5\n\nhello"
                       "GET /json HTTP/1.1\nHost: x\r\n\r\n"));
    // The body is five bytes counted from just after the empty line. Were the added CRs counted in
    // that position, the cut would be off and the G of the next request could end up in the body.
    auto first = c.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "hello");
    auto second = c.readResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 201);
    EXPECT_EQ(second->body, "{\"a\":\"b\"}\n");

    // Both endings within one head, and even the empty line after a CRLF is a bare LF.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\nContent-Length: 2\r\n\nhi"));
    auto mixed = c.readResponse();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->body, "hi");
    std::lock_guard lock(seen_.mu);
    // The values must be free of leftover line-end characters, whichever ending followed them.
    EXPECT_EQ(seen_.last.headers.get("Content-Length").value_or(""), "2");
    EXPECT_EQ(seen_.last.headers.get("Host").value_or(""), "x");
}

struct MalformedCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::string request;
};

// Joins the fixture with a parameter, so each malformed request meets a fresh server.
class Malformed : public ServerTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, BadRequestThenClose) {
    Connection c(port());
    ASSERT_TRUE(c.send(GetParam().request));
    // Would not return if the server kept the connection open after its refusal.
    std::string raw = c.readUntilClose();
    auto r = testsupport::parseResponse(raw);
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(std::regex_match(dateOf(*r), kDateForm));
    // The server goes on serving others.
    auto next = roundTrip(port(), buildRequest("GET", "/"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello");
    std::lock_guard lock(seen_.mu);
    // The follow-up request is the one counted; the malformed one was answered by the server
    // itself.
    EXPECT_EQ(seen_.calls, 1);
}

// Each case breaks one thing in the head: the request line, a field, the target or the framing of
// the body. A length together with chunked framing is tried in both orders, since the refusal must
// not depend on which field comes first.
INSTANTIATE_TEST_SUITE_P(
    Requests, Malformed,
    ::testing::Values(
        MalformedCase{"garbage", "GARBAGE\r\n\r\n"},
        MalformedCase{"noVersion", "GET /\r\n\r\n"},
        MalformedCase{"badVersion", "GET / HTTP/2.0\r\nHost: x\r\n\r\n"},
        MalformedCase{"badField", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n"},
        MalformedCase{"spaceInName", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n"},
        MalformedCase{"badEscape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"},
        MalformedCase{"relativeTarget", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n"},
        MalformedCase{"badLength", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
        MalformedCase{"twoLengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        MalformedCase{"lengthThenChunked",
                      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        MalformedCase{"chunkedThenLength",
                      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        MalformedCase{"unknownCoding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxyz"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, BadChunkedBodyFailsTheReadAndClosesTheConnection) {
    Connection c(port());
    // The head is in order and only the chunk size "zz" is not hexadecimal. So the handler does
    // run, and it learns of the fault when readAll fails.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // This text and its line feed come from the handler's writeError, which tells it apart from
    // the server's own "400 Bad Request".
    EXPECT_EQ(r->body, "bad body\n");
    // Once a chunk size cannot be read, there is no telling where the next request would start, so
    // the connection cannot be used again.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
    std::lock_guard lock(seen_.mu);
    EXPECT_FALSE(seen_.bodyError.empty());
}

TEST_F(ServerTest, ChunkTrailersDoNotChangeTheHeaders) {
    Connection c(port());
    // One chunk of 4 bytes, the closing chunk of size 0, then a trailer field and the empty line
    // that ends the section.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "4\r\nbody\r\n0\r\nX-Trailer: 1\r\n\r\n"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "body");
    std::lock_guard lock(seen_.mu);
    // "/echo" records the request again after reading the body, so this looks at the headers as
    // they stand once the trailer has been parsed.
    EXPECT_FALSE(seen_.last.headers.has("X-Trailer"));
    // A chunked body's length is not known beforehand, and it is not filled in afterwards either.
    EXPECT_FALSE(seen_.last.contentLength.has_value());
}

TEST_F(ServerTest, TruncatedBodyAndVanishedClientDoNotHang) {
    {
        Connection c(port());
        ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly a few bytes"));
        // Closes only the sending side: the server sees the end after 16 of 1000 bytes, while the
        // client can still receive the answer.
        c.shutdownWrite();
        // The handler sees the early end as a failure and answers.
        auto r = c.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
    }
    {
        std::lock_guard lock(seen_.mu);
        // Written before the 400 was sent, so it is in place once the reply has been read.
        EXPECT_EQ(seen_.bodyError, "unexpected EOF");
    }
    {
        // Gone without a word, mid-body.
        Connection c(port());
        ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\npartial"));
        // This time both directions are closed, so whatever the handler answers has nowhere to go.
        c.close();
    }
    // New connections, to show that the abandoned one left the server working.
    for (int i = 0; i < 3; ++i) {
        auto r = roundTrip(port(), buildRequest("GET", "/json"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 201);
    }
}

TEST_F(ServerTest, ExpectContinue) {
    Connection c(port());
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The client holds its five bytes back until this arrives; a server that waited for the body
    // first would leave both sides waiting.
    auto interim = c.readResponse();
    ASSERT_TRUE(interim);
    // The interim reply is the status line and an empty line, without Date or any other header.
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("hello"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, ExpectContinueWithoutReadingTheBodyCloses) {
    Connection c(port());
    // "/json" never asks for the body, so the server has no reason to invite it.
    ASSERT_TRUE(c.send("POST /json HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);  // no "100 Continue" before it
    // The announced body was neither invited nor received, so the server could not tell whether
    // the next bytes were that body or a new request.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, BodyIsStreamedInPieces) {
    std::string body;
    // Ten lines of 7 bytes and forty of 8 make 390 bytes.
    for (int i = 0; i < 50; ++i) body += "line " + std::to_string(i) + "\n";
    auto r = roundTrip(port(), buildRequest("POST", "/pieces", {}, body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
    {
        std::lock_guard lock(seen_.mu);
        // The division rounds up: 390 bytes in pieces of 7 are 56 reads, the last one with 5
        // bytes. The count holds only if every read but the last fills the buffer.
        EXPECT_EQ(seen_.reads, (body.size() + 6) / 7);
    }

    // Chunked, sent piece by piece while the handler reads.
    Connection c(port());
    // The head goes alone, so the server can take up the request before any chunk exists.
    ASSERT_TRUE(c.send("POST /pieces HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string want;
    for (int i = 0; i < 5; ++i) {
        std::string piece = "piece" + std::to_string(i);
        want += piece;
        char size[16];
        // Chunk sizes are written in hexadecimal; each piece here has 6 bytes, which gives "6" and
        // a line end.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        ASSERT_TRUE(c.send(size + piece + "\r\n"));
    }
    // The chunk of size zero and the empty line end the body; without them the handler would go on
    // waiting for data.
    ASSERT_TRUE(c.send("0\r\n\r\n"));
    auto chunked = c.readResponse();
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, want);
}

TEST_F(ServerTest, LargeBodyRoundTrip) {
    std::string body(3 * 1024 * 1024 + 17, '\0');
    // A repeating alphabet, so that lost, doubled or shifted pieces show up in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Connection c(port());
    // The reply comes only after the whole body was read, so send from a helper thread.
    std::thread sender([&] { c.send(buildRequest("POST", "/echo", {}, body)); });
    auto r = c.readResponse();
    // Joined before the checks: an ASSERT that returned with the thread still joinable would end
    // the process.
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MB each.
    EXPECT_TRUE(r->body == body);
}

TEST_F(ServerTest, UnreadBodyIsDrainedOrTheConnectionClosed) {
    Connection c(port());
    // A small unread body is skipped; the connection stays.
    ASSERT_TRUE(c.send(buildRequest("POST", "/json", {}, std::string(1000, 'x')) + buildRequest("GET", "/")));
    auto first = c.readResponse();
    auto second = c.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 201);
    EXPECT_FALSE(first->header("Connection").has_value());
    // All 1000 bytes must have been skipped, no more and no fewer, for this request to be
    // understood.
    EXPECT_EQ(second->body, "hello");

    // A large unread body is not read: the reply says the connection closes.
    Connection big(port());
    // Ten million bytes are announced and three sent, so a server that tried to skip the body
    // first would not get to answer.
    ASSERT_TRUE(big.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\nabc"));
    auto r = big.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(big.closedByPeer());
}

// Ends with the empty line, so the first chunk's size line can be put directly behind it.
std::string chunkedHead(std::string_view path) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
}

struct ChunkOverheadCase {
    std::string name;
    std::string body;  // the chunked body after the head
    bool refused;      // 400 and close, the handler never called
};

// Each body meets a fresh server, so the call count belongs to that body alone.
class ChunkOverhead : public ServerTest, public ::testing::WithParamInterface<ChunkOverheadCase> {};

// Whatever the parser must hold whole (a chunk's size line, the trailer
// section) fits in the connection's buffer, about as much as a header block.
TEST_P(ChunkOverhead, PastTheBufferLimitIsRefused) {
    const ChunkOverheadCase& tc = GetParam();
    Connection c(port());
    // A refused request is answered while the client is still sending it.
    std::thread sender([&] { c.send(chunkedHead("/echo") + tc.body); });
    // Read while the sender is still busy: joining first could block for good if the server
    // stopped reading.
    auto r = c.readResponse();
    // Asked only for refused bodies, since an accepted one leaves the connection open and there
    // would be no close to see.
    const bool closed = tc.refused && c.closedByPeer();
    sender.join();
    ASSERT_TRUE(r);
    std::lock_guard lock(seen_.mu);
    if (tc.refused) {
        EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_EQ(r->body, "400 Bad Request");
        EXPECT_TRUE(closed);
        // Holds even where a good chunk came first, as in lastChunkExtensionPastLimit: the handler
        // must not have been started on it.
        EXPECT_EQ(seen_.calls, 0);
    } else {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "abc");
        EXPECT_EQ(seen_.calls, 1);
    }
}

const std::size_t kMiB = 1024 * 1024;

// Builds whole trailer lines of 8 bytes until the size is reached: 512 KiB are 65,536 lines. The
// empty line that ends the section is left to the caller.
std::string manyTrailerFields(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "X-T: y\r\n";
    return out;
}

// The sizes stay well clear of the limit on both sides, half a MiB and two MiB, so the cases do
// not depend on its exact value. Extensions are tried on a data chunk and on the last one,
// trailers as one long field and as many short ones.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkOverhead,
    ::testing::Values(
        ChunkOverheadCase{"extensionWithinLimit", "3;x=" + std::string(512 * 1024, 'e') + "\r\nabc\r\n0\r\n\r\n", false},
        ChunkOverheadCase{"extensionPastLimit", "3;x=" + std::string(2 * kMiB, 'e') + "\r\nabc\r\n0\r\n\r\n", true},
        ChunkOverheadCase{"lastChunkExtensionPastLimit",
                          "3\r\nabc\r\n0;x=" + std::string(2 * kMiB, 'e') + "\r\n\r\n", true},
        ChunkOverheadCase{"trailersWithinLimit",
                          "3\r\nabc\r\n0\r\n" + manyTrailerFields(512 * 1024) + "\r\n", false},
        ChunkOverheadCase{"oneTrailerPastLimit",
                          "3\r\nabc\r\n0\r\nX-T: " + std::string(2 * kMiB, 't') + "\r\n\r\n", true},
        ChunkOverheadCase{"manyTrailersPastLimit", "3\r\nabc\r\n0\r\n" + manyTrailerFields(2 * kMiB) + "\r\n",
                          true}),
    [](const auto& info) { return info.param.name; });

// A body the handler leaves unread is skipped only up to a bound, and the
// bound counts everything read: chunk sizes, extensions and trailers too.
TEST_F(ServerTest, UnreadChunkedBodyCountsItsOverhead) {
    std::string body;
    // 4,000 one-byte chunks behind 500 bytes of extensions each: 4 KB of
    // body in about 2 MB.
    const std::string chunk = "1;x=" + std::string(500, 'e') + "\r\nz\r\n";
    // Each chunk takes 509 bytes on the wire for one byte of body, so 4,000 of them make 2,036,000
    // bytes.
    for (int i = 0; i < 4000; ++i) body += chunk;
    body += "0\r\n\r\n";
    Connection c(port());
    // Sent from a thread, because the server stops reading before all of it has been taken. The
    // request at the end is there to show whether it gets served.
    std::thread sender([&] { c.send("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                                    buildRequest("GET", "/json")); });
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->header("Connection"), "close");
    // Had the skipping counted only the 4,000 bytes of body, the "/json" reply would appear here.
    EXPECT_EQ(c.readUntilClose(), "");  // the request behind it is not served
    sender.join();

    // Little overhead: skipped, and the connection goes on.
    Connection small(port());
    ASSERT_TRUE(small.send("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "1;x=y\r\nz\r\n0\r\nX-T: 1\r\n\r\n" +
                           buildRequest("GET", "/json")));
    // One byte of body behind a short extension and a trailer: all of it is skipped and the next
    // request is found where it begins.
    auto first = small.readResponse();
    auto second = small.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->header("Connection").has_value());
    EXPECT_EQ(second->status, 201);
}

struct FramingCase {
    std::string name;
    std::string request;
    // Whether the connection must serve another request after the reply, or must close.
    bool staysOpen;
};

class Framing : public ServerTest, public ::testing::WithParamInterface<FramingCase> {};

// HTTP/1.0 knows no transfer codings: a chunked HTTP/1.0 request is answered
// and the connection closed, whatever it asks for.
TEST_P(Framing, ChunkedHTTP10ClosesAfterTheReply) {
    const FramingCase& tc = GetParam();
    Connection c(port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The chunks are decoded in every case, HTTP/1.0 included; only what happens to the connection
    // differs.
    EXPECT_EQ(r->body, "abc");
    if (tc.staysOpen) {
        // Sent only after the first reply, so an answer proves that the connection was really
        // kept.
        ASSERT_TRUE(c.send(buildRequest("GET", "/json")));
        auto next = c.readResponse();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 201);
    } else {
        // A missing header and "close" are both fine in this case; only a promise to stay open
        // would be wrong.
        EXPECT_NE(r->header("Connection"), "keep-alive");
        EXPECT_TRUE(c.closedByPeer());
    }
}

// The last two cases are the counterparts: HTTP/1.0 with a length and HTTP/1.1 with chunks both
// stay open, so it takes the old version and the chunks together to force the close.
INSTANTIATE_TEST_SUITE_P(
    Requests, Framing,
    ::testing::Values(
        FramingCase{"http10ChunkedKeepAlive",
                    "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    false},
        FramingCase{"http10ChunkedWithARequestBehind",
                    "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\nGET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                    false},
        FramingCase{"http10LengthKeepAlive", "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
                    true},
        FramingCase{"http11Chunked",
                    "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, HeaderValuesCannotSplitTheReply) {
    auto r = roundTrip(port(), buildRequest("GET", "/inject"));
    ASSERT_TRUE(r);
    // CR and LF each turn into a blank, hence the two blanks, and the rest stays part of the same
    // value.
    EXPECT_EQ(r->header("X-Evil"), "a  Set-Cookie: x=1");
    EXPECT_FALSE(r->header("Set-Cookie").has_value());
}

TEST_F(ServerTest, ThrowingHandlerDropsOnlyItsConnection) {
    Connection c(port());
    ASSERT_TRUE(c.send(buildRequest("GET", "/throw")));
    // The connection ends without a single byte, not even an error status.
    EXPECT_EQ(c.readUntilClose(), "");
    // A new connection gets an answer, so the exception ended neither the process nor the server.
    auto r = roundTrip(port(), buildRequest("GET", "/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, ManyIdleConnections) {
    // The vector keeps all the connections open until the test ends.
    std::vector<Connection> conns;
    for (int i = 0; i < 300; ++i) {
        conns.emplace_back(port());
        ASSERT_TRUE(conns.back().ok());
    }
    // Steps of 37 pick nine connections, from 0 to 296, spread over early and late ones.
    for (std::size_t i = 0; i < conns.size(); i += 37) {
        ASSERT_TRUE(conns[i].send(buildRequest("GET", "/")));
        auto r = conns[i].readResponse();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, "hello");
    }
}

TEST(Server, SlowHandlerDoesNotHoldUpOthers) {
    std::promise<void> release;
    // Shared and captured by value, so the handler has its own copy and may wait on it in any
    // number of requests.
    std::shared_future<void> released = release.get_future().share();
    TestServer server([released](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/slow") released.wait();
        w.write(r.path);
    });
    Connection slow(server.port());
    ASSERT_TRUE(slow.send(buildRequest("GET", "/slow")));
    // Answered while /slow is still blocked in its handler.
    auto fast = roundTrip(server.port(), buildRequest("GET", "/fast"));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "/fast");
    // Only now may "/slow" finish; the fast reply was checked while it could not.
    release.set_value();
    auto r = slow.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow");
}

TEST(Server, InlineRequestsAnsweredWhileEveryWorkerIsBusy) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    http::ServerOptions o = TestServer::smallOptions();
    // With a single worker, one blocked "/slow" is enough to occupy them all.
    o.workerThreads = 1;
    o.planner = [](const http::Request& r) {
        // Everything but "/slow" gets the inline plan and so needs no worker.
        return r.path == "/slow" ? http::RequestPlan{false, false} : http::kInlinePlan;
    };
    TestServer server(
        [released](http::ResponseWriter& w, http::Request& r) {
            if (r.path == "/slow") released.wait();
            w.write(r.path);
        },
        o);
    Connection slow(server.port());
    ASSERT_TRUE(slow.send(buildRequest("GET", "/slow")));
    Connection queued(server.port());
    // Finds the only worker taken and has to wait its turn behind the first one.
    ASSERT_TRUE(queued.send(buildRequest("GET", "/slow")));
    // Could not be answered here if it had been queued for the worker as well.
    auto fast = roundTrip(server.port(), buildRequest("GET", "/fast"));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "/fast");
    release.set_value();
    // One release serves both: the future stays ready, so the queued request does not wait when
    // its turn comes.
    for (Connection* c : {&slow, &queued}) {
        auto r = c->readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "/slow");
    }
}

TEST(Server, PipeliningClientTakesTurnsWithOthers) {
    // One I/O thread, every request answered on it: a client whose requests
    // are all waiting at once must still let the thread's other connection
    // be answered before the last of them.
    constexpr int kBurst = 1000;
    http::ServerOptions o = TestServer::smallOptions();
    o.ioThreads = 1;
    o.planner = [](const http::Request&) { return http::kInlinePlan; };
    std::promise<void> otherSent;
    std::shared_future<void> sent = otherSent.get_future().share();
    std::atomic<int> served{0};
    // Stays at -1 until the other request is served, and then holds its place in the order of
    // service.
    std::atomic<int> otherAt{-1};
    TestServer server(
        [&, sent](http::ResponseWriter& w, http::Request& r) {
            // Numbers the requests from 0 in the order the handler gets them.
            const int n = served++;
            // Holds the thread until the whole burst and the other request wait.
            if (n == 0) sent.wait();
            if (r.path == "/other") otherAt = n;
            w.write("x");
        },
        o);
    Connection busy(server.port());
    Connection other(server.port());
    // Connected before the burst, so that later only its request is left to send.
    ASSERT_TRUE(other.ok());
    std::string burst;
    for (int i = 0; i < kBurst; ++i) burst += buildRequest("GET", "/busy");
    ASSERT_TRUE(busy.send(burst));
    // Takes the replies away as they come; left unread, a thousand of them could fill the socket's
    // buffers and hold up the server.
    std::thread reader([&] {
        for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(busy.readResponse());
    });
    // The other request comes once the burst holds the thread; sent sooner,
    // it could be the first one the thread picks up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A count above zero means that the first request is inside the handler, where it holds the
    // only I/O thread. The deadline keeps a failure from looping for ever.
    while (served.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(other.send(buildRequest("GET", "/other")));
    // Set only after the burst and the other request have both been sent, so the thread finds all
    // of them waiting when it goes on.
    otherSent.set_value();
    auto r = other.readResponse();
    reader.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
    // Number 0 was the burst request that held the thread, so the other one can be number 1 at the
    // earliest.
    EXPECT_GE(otherAt.load(), 1);
    // Served strictly in turn it would come after all 1000 requests; it must be among the first
    // 500.
    EXPECT_LT(otherAt.load(), kBurst / 2);
}

TEST(Server, StalledBodiesHoldOnlyTheirConnections) {
    // Far more stalled uploads than workers and I/O threads.
    http::ServerOptions o = TestServer::smallOptions();
    o.ioThreads = 1;
    // One thread of each kind, so a single upload that tied up its thread would already stop the
    // rest.
    o.workerThreads = 1;
    TestServer server(
        [](http::ResponseWriter& w, http::Request& r) {
            auto body = r.readAll();
            w.write(body ? *body : "failed");
        },
        o);
    std::vector<Connection> stalled;
    for (int i = 0; i < 50; ++i) {
        // Each connection announces ten bytes and sends three, and the vector keeps it open in
        // that state.
        stalled.emplace_back(server.port());
        ASSERT_TRUE(stalled.back().send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    }
    // A complete upload to the same handler has to get past all fifty unfinished ones.
    auto r = roundTrip(server.port(), buildRequest("POST", "/up", {}, "whole"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "whole");
    // A stalled body that completes later is served as usual.
    ASSERT_TRUE(stalled.front().send("defghij"));
    auto late = stalled.front().readResponse();
    ASSERT_TRUE(late);
    // The three bytes sent at first and the seven sent later, in order.
    EXPECT_EQ(late->body, "abcdefghij");
}

// A file of `mebibytes` MiB of 'z' in a directory of its own, gone with
// the object, and a handler that serves it at "/big" and "small" elsewhere.
struct BigFile {
    // The process number in the directory's name keeps test programs that run at the same time
    // apart.
    BigFile(const std::string& tag, std::uint64_t mebibytes)
        : dir(std::filesystem::temp_directory_path() / (tag + std::to_string(::getpid()))),
          path(dir / "big.bin"),
          size(mebibytes << 20) {
        std::filesystem::create_directories(dir);
        std::ofstream out(path, std::ios::binary);
        // Written once per mebibyte: 64 of these blocks give 67,108,864 bytes, the same as 64 <<
        // 20.
        const std::string block(1 << 20, 'z');
        for (std::uint64_t i = 0; i < mebibytes; ++i) out << block;
    }
    ~BigFile() { std::filesystem::remove_all(dir); }

    // Keeps a pointer to this object, so the BigFile has to be declared before the server that
    // uses it.
    http::Handler handler() const {
        return [this](http::ResponseWriter& w, http::Request& r) {
            if (r.path != "/big") {
                w.write("small");
                return;
            }
            // Opened anew for each request, so replies running at the same time do not share a
            // descriptor.
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            w.writeFile({std::make_shared<const util::Fd>(fd), 0, size});
        };
    }

    // Must stay above path, whose initialiser uses it: members are built in the order they are
    // declared here.
    std::filesystem::path dir;
    std::filesystem::path path;
    std::uint64_t size;
};

TEST(Server, ClientNotReadingAFileReplyHoldsOnlyItself) {
    // Much larger than what the socket buffers take, so a reply nobody reads stops partway.
    const BigFile file("http_server_big_", 64);
    http::ServerOptions o = TestServer::smallOptions();
    // The same thread has to look after both stalled replies and the small ones; a write that
    // blocked would hold up everything.
    o.ioThreads = 1;
    TestServer server(file.handler(), o);
    // Two readers that never read: their replies fill the socket buffers.
    Connection a(server.port());
    Connection b(server.port());
    ASSERT_TRUE(a.send(buildRequest("GET", "/big")));
    ASSERT_TRUE(b.send(buildRequest("GET", "/big")));
    for (int i = 0; i < 3; ++i) {
        auto r = roundTrip(server.port(), buildRequest("GET", "/"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "small");
    }
    // The stalled reply still arrives whole once its client reads.
    auto big = a.readResponse();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->body.size(), 64u << 20);
    // Every byte of the file is a 'z', so anything else would be header text or data from
    // elsewhere.
    EXPECT_EQ(big->body.find_first_not_of('z'), std::string::npos);
}

// Clients that go away in the middle of a file reply: the file is still
// being sent when their socket closes, and writing to it must fail quietly
// instead of raising a signal that stops the process.
TEST(Server, ClientLeavingDuringAFileReplyStopsOnlyThatReply) {
    const BigFile file("http_server_gone_", 16);
    TestServer server(file.handler());
    for (int i = 0; i < 8; ++i) {
        Connection gone(server.port());
        ASSERT_TRUE(gone.send(buildRequest("GET", "/big")));
        // Takes at most 4 KB of the 16 MiB. Closing a socket with data still unread resets the
        // connection, so the server's next writes to it fail.
        char first[4096];
        ASSERT_GT(::recv(gone.fd(), first, sizeof first, 0), 0);  // the reply has begun
    }  // each closes with most of its reply unread
    // The server runs in the test's own process, so a signal raised by those writes would have
    // ended this test too.
    for (int i = 0; i < 3; ++i) {
        auto r = roundTrip(server.port(), buildRequest("GET", "/"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "small");
    }
}

TEST(Server, SendsFileRanges) {
    auto dir = std::filesystem::temp_directory_path() / ("http_server_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "data.bin";
    std::string content;
    // The byte at offset i is the digit i % 10, so a range that starts one byte off reads
    // differently.
    for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('0' + i % 10));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server opens it.
    std::ofstream(file, std::ios::binary) << content;

    TestServer server([&](http::ResponseWriter& w, http::Request&) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // One handle serves both ranges of the reply, so the second one starts at its own offset
        // whatever the first has read.
        auto handle = std::make_shared<const util::Fd>(fd);
        // The marks between the ranges show whether written bytes and file bytes keep the order in
        // which the handler gave them.
        w.write("<");
        w.writeFile({handle, 10, 150000});
        w.write("|");
        w.writeFile({handle, 0, 5});
        w.write(">");
    });
    Connection c(server.port());
    // The HEAD stands between two GETs: file bytes sent for it would spoil the reply behind it.
    ASSERT_TRUE(c.send(buildRequest("GET", "/") + buildRequest("HEAD", "/") + buildRequest("GET", "/")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "<" + content.substr(10, 150000) + "|" + content.substr(0, 5) + ">");
    auto head = c.readResponse(true);
    ASSERT_TRUE(head);
    // Both ranges and the three marks, 150,008 bytes, counted without sending the file.
    EXPECT_EQ(head->header("Content-Length"), std::to_string(150000 + 5 + 3));
    auto again = c.readResponse();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body.size(), 150008u);
    std::filesystem::remove_all(dir);
}

// Shared texts go out from where they are, between the bytes around them,
// in replies many socket buffers long, with empty texts among them.
TEST(Server, SendsSharedTexts) {
    // Held by shared pointer because every SharedTexts made below takes a share in the texts it
    // refers to.
    auto texts = std::make_shared<std::vector<std::string>>();
    // Every seventh text is empty and the others have i % 1500 bytes, so text 8 is eight times
    // 'i'. The changing letters and lengths make a swapped or missing text visible.
    for (int i = 0; i < 6000; ++i) texts->push_back(i % 7 == 0 ? "" : std::string(i % 1500, static_cast<char>('a' + i % 26)));
    // Builds the expected bytes by plain copying. The separator goes between neighbours only, but
    // also beside empty texts: texts 0 and 1 give ", b".
    auto joined = [&](std::size_t from, std::size_t to, std::string_view separator) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out.append(separator);
            out.append((*texts)[i]);
        }
        return out;
    };
    auto shared = [&](std::size_t from, std::size_t to, std::string_view separator) {
        // The list starts empty and is filled below; the separator is handed over once for all the
        // texts and not stored between them.
        http::SharedTexts st{texts, {}, separator};
        for (std::size_t i = from; i < to; ++i) st.texts.emplace_back((*texts)[i]);
        return st;
    };
    TestServer server([&](http::ResponseWriter& w, http::Request& r) {
        w.write("<");
        w.writeShared(shared(0, 4000, ", "));
        if (r.path == "/two") {
            // A second group in the same reply, this time with nothing between its texts, so each
            // group must keep its own separator.
            w.write("|");
            w.writeShared(shared(4000, 6000, ""));
        }
        w.write(">");
    });
    const std::string one = "<" + joined(0, 4000, ", ") + ">";
    const std::string two = "<" + joined(0, 4000, ", ") + "|" + joined(4000, 6000, "") + ">";
    Connection c(server.port());
    // HEAD and GET of "/two" must agree on the length, and the HEAD must not send any of the
    // texts.
    ASSERT_TRUE(c.send(buildRequest("GET", "/one") + buildRequest("HEAD", "/two") + buildRequest("GET", "/two")));
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(one.size()));
    // A failure prints the sizes and not the texts, which are several megabytes long.
    EXPECT_TRUE(r->body == one) << r->body.size() << " bytes, expected " << one.size();
    auto head = c.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(two.size()));
    auto again = c.readResponse();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body == two) << again->body.size() << " bytes, expected " << two.size();
}

TEST(Server, ListenFailureTextAndServeAfterStop) {
    // Only there to occupy a port for the second server to fail on.
    TestServer first([](http::ResponseWriter& w, http::Request&) { w.write("x"); });
    http::Server second([](http::ResponseWriter&, http::Request&) {});
    auto st = second.listen("127.0.0.1", first.port());
    ASSERT_FALSE(st);
    // The whole message is pinned, with the address that was asked for and the step that failed.
    EXPECT_EQ(st.error().message,
              "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");

    http::Server third([](http::ResponseWriter&, http::Request&) {});
    // Port 0 lets the system choose a free one, which port() then reports.
    ASSERT_TRUE(third.listen("127.0.0.1", 0));
    EXPECT_NE(third.port(), 0);
    std::promise<util::Error> result;
    // serve() returns only once the server has stopped, so it needs a thread of its own.
    std::thread t([&] { result.set_value(third.serve()); });
    // Nothing waits for serve() to have begun, so stop() may come first. serve() has to return in
    // either order, or the join below would hang.
    third.stop();
    t.join();
    EXPECT_EQ(result.get_future().get().message, "http: Server closed");
}

TEST(Server, ListensOnAllInterfaces) {
    http::Server s([](http::ResponseWriter& w, http::Request&) { w.write("all"); });
    // An empty host stands for all interfaces, and the loopback address used below is one of them.
    ASSERT_TRUE(s.listen("", 0));
    std::thread t([&] { s.serve(); });
    auto r = roundTrip(s.port(), buildRequest("GET", "/"));
    // Stopped and joined before the checks, because a failed ASSERT must not leave the function
    // with the thread still running.
    s.stop();
    t.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "all");
}

TEST(Server, RetryWaitText) {
    EXPECT_EQ(http::formatRetryWait(5), "5ms");
    EXPECT_EQ(http::formatRetryWait(640), "640ms");
    // From a full second on the text changes its unit; below that it stays in milliseconds.
    EXPECT_EQ(http::formatRetryWait(1000), "1s");
}

TEST(Server, RaisesOpenFileLimit) {
    ASSERT_TRUE(http::raiseOpenFileLimit());
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The soft limit is what the process may use now, and the hard limit is as far as it can be
    // raised without privileges.
    EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
}

// Runs in a child process: with every descriptor used up, accepting fails
// with "too many open files"; the server logs, waits and retries, and serves
// the client once descriptors are free again.
void exhaustDescriptorsAndRecover() {
    // Started first, while there are still descriptors for its listener and whatever else it
    // needs.
    TestServer server([](http::ResponseWriter& w, http::Request&) { w.write("recovered"); });
    // The log goes through a pipe so that room is made only after the
    // failure has been logged.
    int logPipe[2];
    // The exit codes tell the steps apart: 2 for the pipe, 3 for the client's side, 4 for a wrong
    // reply and 0 for success.
    if (::pipe(logPipe) != 0) std::_Exit(2);
    // Keeps the real error output reachable, since the parent process looks for the log text
    // there.
    int realStderr = ::dup(2);
    ::dup2(logPipe[1], 2);

    // The client's socket is made first and connected only once no
    // descriptor is left, so no other thread can take the room meant for it
    // and the server's accept is the call that finds none.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) std::_Exit(3);
    // Leaves no descriptor free; the ones taken are kept in the list so that they can be given
    // back later.
    std::vector<int> spare = testsupport::takeDescriptorsLeaving(0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds although the server cannot accept yet: the system completes the connection and
    // leaves it in the listener's queue.
    if (::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(3);
    // Asks for a close, because the reply is read below until the connection ends.
    const std::string request = buildRequest("GET", "/", {{"Connection", "close"}});
    if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        std::_Exit(3);
    }

    // Runs beside the receiving loop, which stays blocked until the descriptors freed here let the
    // server accept.
    std::thread freer([&] {
        std::string log;
        char buf[512];
        // Waits for the complete line, so that the wait time is in it. back() is reached only once
        // the words were found, so the log is not empty by then.
        while (log.find("retrying in") == std::string::npos || log.back() != '\n') {
            ssize_t n = ::read(logPipe[0], buf, sizeof buf);
            if (n <= 0) break;
            log.append(buf, static_cast<std::size_t>(n));
        }
        // Passes the captured log on to the real error output, where the parent matches it against
        // its pattern.
        ssize_t ignored = ::write(realStderr, log.data(), log.size());
        (void)ignored;
        // Makes the room that the server's next try at accepting needs.
        for (int fd : spare) ::close(fd);
        spare.clear();
    });
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    freer.join();
    ::dup2(realStderr, 2);
    // The body is the end of the reply, so its last nine bytes are compared; the size is checked
    // first to keep the position from wrapping around.
    const bool recovered = reply.size() >= 9 && reply.compare(reply.size() - 9, 9, "recovered") == 0;
    // Ends the child at once without running destructors, as the parent only needs the exit code.
    std::_Exit(recovered ? 0 : 4);
}

// Runs in a child process: each I/O thread's first connection is accepted
// with the one descriptor left free, so the thread can take no other for
// itself then, and each connection is still served.
void serveEveryIoThreadWithOneFreeDescriptor() {
    http::ServerOptions options = TestServer::smallOptions();
    options.ioThreads = 4;
    TestServer server([](http::ResponseWriter& w, http::Request&) { w.write("served"); }, options);
    std::vector<int> clients;
    // One client socket per I/O thread, made before the descriptors are used up, so that
    // afterwards only the server needs new ones.
    for (unsigned i = 0; i < options.ioThreads; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (clients.back() < 0) std::_Exit(3);
    }
    (void)testsupport::takeDescriptorsLeaving(1);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = buildRequest("GET", "/", {{"Connection", "close"}});
    // The clients take turns: the next one connects only after the one before has been served and
    // closed, as there is room for one accepted connection at a time.
    for (int client : clients) {
        if (::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(3);
        if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            std::_Exit(3);
        }
        std::string reply;
        char buf[4096];
        // Ends when the server closes its side, which the request asked for.
        for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
        if (!reply.ends_with("served")) std::_Exit(4);
        // Frees the descriptor again for the next connection's accept.
        ::close(client);
    }
    std::_Exit(0);
}

TEST(ServerDeathTest, EachIoThreadsFirstConnectionNeedsOnlyItsOwnDescriptor) {
#ifdef CS_SANITIZE_UNDEFINED
    GTEST_SKIP() << "needs a descriptor-free process, which the undefined-behaviour sanitizer cannot run in";
#endif
    // Starts the child by running the test program anew, which is the style meant for processes
    // that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serveEveryIoThreadWithOneFreeDescriptor(), ::testing::ExitedWithCode(0), "");
}

TEST(ServerDeathTest, TemporaryAcceptFailuresAreRetriedAndLogged) {
#ifdef CS_SANITIZE_UNDEFINED
    // The undefined-behaviour sanitizer checks an object's dynamic type by
    // probing its memory through a pipe; with every descriptor in use it
    // cannot make one and reports a false "invalid vptr". The thread
    // sanitizer run still covers this path.
    GTEST_SKIP() << "needs a descriptor-free process, which the undefined-behaviour sanitizer cannot run in";
#endif
    // As in the test above, the child is a fresh run of the program and not a bare copy of this
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with 0 and also have logged the failure. The port varies, so the pattern
    // takes any number there, while the first wait is fixed at 5ms.
    EXPECT_EXIT(exhaustDescriptorsAndRecover(), ::testing::ExitedWithCode(0),
                R"(http: Accept error: accept tcp 127\.0\.0\.1:[0-9]+: accept4: too many open files; retrying in 5ms)");
}

}  // namespace
