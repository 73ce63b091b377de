#pragma once
// A parsed HTTP request as the handlers see it.
//
// Thread-safety: a Request belongs to the one thread running its handler
// (the server hands it over whole, never shares it). Lifetimes: it and its
// body reader live until the handler returns; views a handler keeps into
// them (or into a held body) must not outlive that. Failures: reading the
// body fails as a value, never by an exception.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "util/arrival.h"
#include "util/error.h"

namespace http {

class BodySpool;

// Pulls the request body in pieces. read() fills up to n bytes and returns
// how many it wrote; 0 means the body has ended. Bodies are streamed from
// the connection, so a handler that does not need the body never holds it.
// A failure (the client went away, broken chunked framing) repeats on every
// later call.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual util::Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // The whole body when it was received in full before the handler ran, so
    // a reader may refer to ranges of it instead of copying them; null when
    // the body streams. It lives as long as this reader.
    virtual const BodySpool* held() const { return nullptr; }
    // Where in the body the next read() begins.
    virtual std::uint64_t offset() const { return 0; }
};

// A body that is already in memory (tests, and requests built in code).
class StringBodyReader final : public BodyReader {
public:
    explicit StringBodyReader(std::string data = {}) : data_(std::move(data)) {}
    util::Result<std::size_t> read(char* buf, std::size_t n) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
};

struct Request {
    std::string method;     // as sent; compared case-sensitively
    std::string target;     // the request target as sent ("/a%20b?x=1", "*", ...)
    std::string path;       // percent-decoded path, no query ("" when the target names none)
    std::string rawPath;    // the path as sent (escaped form), no query
    std::string rawQuery;   // text after the first "?", without it
    bool hasQuery = false;  // a "?" was present (possibly with an empty query)
    int versionMajor = 1;
    int versionMinor = 1;
    Headers headers;
    // The declared body length; nullopt for a chunked body.
    std::optional<std::uint64_t> contentLength;
    // The peer as "ip:port" ("[::1]:5000" for IPv6).
    std::string remoteAddr;

    // Never null while a handler runs.
    BodyReader* body = nullptr;

    // When the request was taken in, as util::arrivalMark() on the thread
    // that runs its handler; kArrivedNow when the handler runs on another
    // thread (the mark means nothing there). Plain data: the handler passes
    // it on to reads that may share a check begun after it.
    std::uint64_t arrival = util::kArrivedNow;

    // Reads the whole remaining body.
    util::Result<std::string> readAll();

    // HTTP/1.1 or later.
    bool atLeastHTTP11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

}  // namespace http
