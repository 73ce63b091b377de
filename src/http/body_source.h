#pragma once
// A reply body made while it is sent: the server asks the source for the
// next bytes whenever the socket has taken the last ones, so a large body
// never sits whole in memory or on disk, and a client that stops reading
// stops the making too.
//
// Thread-safety: a source serves one reply; the server calls it one call at
// a time, after the handler returned, from the connection's I/O thread or
// a worker (each call ordered after the last). It must not block: each
// call makes at most `room` bytes from memory.
// Lifetimes: the server keeps the source until the reply has been sent or
// the connection is gone, then drops it (unfinished, when the client left
// or the request was HEAD). Failures: a failed call, or a source that ends
// short of or beyond its stated length, ends the reply; the connection
// closes, since the promised length can no longer be kept.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/error.h"

namespace http {

class BodySource {
public:
    virtual ~BodySource() = default;

    // Writes the next bytes of the body into [out, out + room) and returns
    // how many; room is at least kMinRoom. 0 once every byte has been made.
    virtual util::Result<std::size_t> produce(char* out, std::size_t room) = 0;

    // The least room the server offers to one call.
    static constexpr std::size_t kMinRoom = 64 * 1024;
};

// A source with the exact number of bytes it makes, stated in the head as
// the reply's length; or, without a length, a source that makes bytes until
// it returns 0: HTTP/1.1 clients then get the reply in chunks, HTTP/1.0
// clients a body that ends where the connection closes. A stream without a
// length must be the only body piece besides plain bytes.
struct StreamedBody {
    std::shared_ptr<BodySource> source;
    std::optional<std::uint64_t> length;
};

}  // namespace http
