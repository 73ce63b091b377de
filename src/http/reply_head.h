#pragma once
// The status line and header fields of a reply, built from what the handler
// produced and what the connection decided. Pure functions: no clock, no
// socket; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

struct ReplyDescription {
    // The handler's status; one outside 100-999 is sent as 500.
    int status = 200;
    // The handler's fields, in order. "Content-Length" and
    // "Transfer-Encoding" are the server's to write; "Connection" is kept
    // unless the connection closes and it does not say "close". Values
    // holding CR or LF have them replaced by spaces.
    const Headers* fields = nullptr;
    // Bytes of the body the handler produced.
    std::uint64_t bodySize = 0;
    // The body's length is not known before it is sent (bodySize is then
    // unused): an HTTP/1.1 reply says "Transfer-Encoding: chunked", an
    // HTTP/1.0 reply states no length and its connection must close
    // (keepAlive false), the end of the body being where it closes.
    bool lengthUnknown = false;
    // The request was HEAD: the length is stated, no body follows. With an
    // empty body the handler's own "Content-Length" (if any) is stated.
    bool headRequest = false;
    // The connection stays open after this reply.
    bool keepAlive = true;
    // The request was HTTP/1.1 or later (persistence is then the default).
    bool http11 = true;
    // "Date" value, unless the handler set one.
    std::string_view date;
};

struct ReplyHead {
    std::string bytes;  // status line, fields and the empty line
    // Body bytes follow the head: the status allows a body, the request was
    // not HEAD and the body is not empty (or its length is unknown).
    bool bodyFollows = false;
    // The body follows in chunks.
    bool chunked = false;
};

ReplyHead buildReplyHead(const ReplyDescription& reply);

// A whole reply the server gives on its own when a request cannot be read
// ("400 Bad Request"): plain text, closing the connection.
std::string fixedReply(std::string_view statusLine, std::string_view body, std::string_view date);

}  // namespace http
