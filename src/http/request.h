#pragma once
// A parsed HTTP request as the handlers see it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "util/error.h"

namespace http {

// Pulls the request body in pieces. read() fills up to n bytes and returns
// how many it wrote; 0 means the body has ended. Bodies are streamed from
// the connection, so a handler that does not need the body never holds it.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual util::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

struct Request {
    std::string method;     // as sent; compared case-sensitively
    std::string target;     // the request target as sent ("/a%20b?x=1", "*", ...)
    std::string path;       // percent-decoded path, no query
    std::string rawPath;    // the path as sent (escaped form), no query
    std::string rawQuery;   // text after the first "?", without it
    bool hasQuery = false;  // a "?" was present (possibly with an empty query)
    int versionMajor = 1;
    int versionMinor = 1;
    Headers headers;

    // Never null while a handler runs.
    BodyReader* body = nullptr;

    // Reads the whole remaining body.
    util::Result<std::string> readAll();
};

}  // namespace http
