// The status line and fields of a reply, built without a socket.
#include "http/reply_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Rows fill this by position, so moving a member changes the meaning of every row. Members left
// off the end of a row keep their defaults, which is why many rows stop at want.
struct HeadCase {
    std::string name;
    int status = 200;
    Fields fields;
    // With a HEAD request, 0 does not mean an empty body: the handler's own Content-Length is then
    // kept if it set one, and otherwise no length is stated.
    std::uint64_t bodySize = 0;
    bool headRequest = false;
    bool keepAlive = true;
    // Decides how the Connection field and an unknown length are expressed. The status line reads
    // HTTP/1.1 either way.
    bool http11 = true;
    std::string want;
    bool bodyFollows = false;
    // An input to the builder, although it stands among the expected results after want.
    bool lengthUnknown = false;
    // Tells whether body bytes are to be sent as chunks, which is not the same as the head
    // announcing them: a HEAD reply of unknown length names chunked in its fields and still
    // expects false here.
    bool chunked = false;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class ReplyHeads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ReplyHeads, AreBuiltFromTheDescription) {
    const HeadCase& c = GetParam();
    http::Headers fields;
    // Fields go in one at a time so that a row can repeat a name. The row with Content-Length 42
    // and then 7 expects just the first to be sent.
    for (const auto& [name, value] : c.fields) fields.add(name, value);
    http::ReplyDescription reply;
    reply.status = c.status;
    // The description holds a pointer, so fields has to stay alive until buildReplyHead has
    // returned.
    reply.fields = &fields;
    reply.bodySize = c.bodySize;
    reply.headRequest = c.headRequest;
    reply.keepAlive = c.keepAlive;
    reply.http11 = c.http11;
    reply.lengthUnknown = c.lengthUnknown;
    // A fixed date makes the bytes repeatable. A row whose handler sets its own date expects that
    // one in place of this.
    reply.date = "Sun, 06 Nov 1994 08:49:37 GMT";
    http::ReplyHead head = http::buildReplyHead(reply);
    EXPECT_EQ(head.bytes, c.want) << c.name;
    EXPECT_EQ(head.bodyFollows, c.bodyFollows) << c.name;
    EXPECT_EQ(head.chunked, c.chunked) << c.name;
}

// Ends each line with CRLF and adds one more for the blank line that closes the head, so two lines
// A and B become "A\r\nB\r\n\r\n".
std::string lines(std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\r\n";
    return out + "\r\n";
}

// The bytes are compared whole, so order counts: status line, the handler's surviving fields, the
// framing field, Date, then any Connection field the server adds. Each CR or LF in a value becomes
// one space, so "a\r\nb\nc" turns into "a", two spaces, "b", one space, "c". A 204 or 304 drops
// the length even with a body size of 9, and status 1000 is replaced by 500.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyHeads,
    ::testing::Values(
        HeadCase{"body", 200, {{"Content-Type", "text/plain"}}, 5, false, true, true,
                 lines({"HTTP/1.1 200 OK", "Content-Type: text/plain", "Content-Length: 5",
                        "Date: Sun, 06 Nov 1994 08:49:37 GMT"}),
                 true},
        HeadCase{"empty body states its length", 200, {}, 0, false, true, true,
                 lines({"HTTP/1.1 200 OK", "Content-Length: 0", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"no body for 204", 204, {}, 9, false, true, true,
                 lines({"HTTP/1.1 204 No Content", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"no body for 304", 304, {{"Content-Length", "7"}}, 9, false, true, true,
                 lines({"HTTP/1.1 304 Not Modified", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"status out of range", 1000, {}, 0, false, true, true,
                 lines({"HTTP/1.1 500 Internal Server Error", "Content-Length: 0", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"status without a phrase", 599, {}, 0, false, true, true,
                 lines({"HTTP/1.1 599 status code 599", "Content-Length: 0", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"HEAD states the body's length", 200, {{"Content-Length", "1"}}, 12, true, true, true,
                 lines({"HTTP/1.1 200 OK", "Content-Length: 12", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"HEAD without a body keeps the handler's length", 200, {{"Content-Length", "42"}, {"Content-Length", "7"}},
                 0, true, true, true,
                 lines({"HTTP/1.1 200 OK", "Content-Length: 42", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"HEAD without any length", 200, {}, 0, true, true, true,
                 lines({"HTTP/1.1 200 OK", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"the server frames the body", 200, {{"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}}, 3, false,
                 true, true, lines({"HTTP/1.1 200 OK", "Content-Length: 3", "Date: Sun, 06 Nov 1994 08:49:37 GMT"}), true},
        HeadCase{"the handler's date", 200, {{"date", "then"}}, 0, false, true, true,
                 lines({"HTTP/1.1 200 OK", "date: then", "Content-Length: 0"})},
        HeadCase{"line breaks in values become spaces", 200, {{"X-A", "a\r\nb\nc"}}, 0, false, true, true,
                 lines({"HTTP/1.1 200 OK", "X-A: a  b c", "Content-Length: 0", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"closing: HTTP/1.1 says so", 200, {}, 0, false, false, true,
                 lines({"HTTP/1.1 200 OK", "Content-Length: 0", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                        "Connection: close"})},
        HeadCase{"closing overrides the handler's keep-alive", 200, {{"Connection", "keep-alive"}}, 0, false, false, true,
                 lines({"HTTP/1.1 200 OK", "Content-Length: 0", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                        "Connection: close"})},
        HeadCase{"the handler's close is kept as written", 200, {{"Connection", "Close"}}, 0, false, false, true,
                 lines({"HTTP/1.1 200 OK", "Connection: Close", "Content-Length: 0",
                        "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"HTTP/1.0 kept open says so", 200, {}, 0, false, true, false,
                 lines({"HTTP/1.1 200 OK", "Content-Length: 0", "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                        "Connection: keep-alive"})},
        HeadCase{"HTTP/1.0 closing says nothing", 200, {}, 0, false, false, false,
                 lines({"HTTP/1.1 200 OK", "Content-Length: 0", "Date: Sun, 06 Nov 1994 08:49:37 GMT"})},
        HeadCase{"unknown length: HTTP/1.1 in chunks", 200, {{"Content-Length", "9"}, {"Transfer-Encoding", "gzip"}}, 4,
                 false, true, true,
                 lines({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Date: Sun, 06 Nov 1994 08:49:37 GMT"}), true,
                 true, true},
        HeadCase{"unknown length: HTTP/1.0 until the close", 200, {}, 0, false, false, false,
                 lines({"HTTP/1.1 200 OK", "Date: Sun, 06 Nov 1994 08:49:37 GMT"}), true, true, false},
        HeadCase{"unknown length: HEAD says chunks, none follow", 200, {}, 0, true, true, true,
                 lines({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Date: Sun, 06 Nov 1994 08:49:37 GMT"}), false,
                 true, false},
        HeadCase{"unknown length: no body for 204", 204, {}, 0, false, true, true,
                 lines({"HTTP/1.1 204 No Content", "Date: Sun, 06 Nov 1994 08:49:37 GMT"}), false, true, false}));

// The status line and the body are passed separately and happen to be equal here. The length of 15
// counts the body "400 Bad Request" alone, and unlike in the built heads above, Connection comes
// before Content-Length.
TEST(FixedReply, IsPlainTextThatCloses) {
    EXPECT_EQ(http::fixedReply("400 Bad Request", "400 Bad Request", "D"),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "Content-Length: 15\r\nDate: D\r\n\r\n400 Bad Request");
}

}  // namespace
