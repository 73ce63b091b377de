#pragma once
// Request targets and URL paths: splitting, percent-decoding and -encoding,
// lexical cleaning, and the escapes used when a path goes into a reply.
#include <string>
#include <string_view>

#include "util/error.h"

namespace http {

// The parts of a request target that a Request carries.
struct RequestTarget {
    std::string path;      // percent-decoded
    std::string rawPath;   // as sent
    std::string rawQuery;  // after the first "?", without it
    bool hasQuery = false;
};

// Splits and decodes a request target: "*", an absolute path
// ("/a%20b?x=1"), an absolute URI ("http://host/p?q"; its path is used) or,
// for CONNECT, an authority ("host:443", which names no path). Fails for
// any other form and for a malformed percent escape in the path.
util::Result<RequestTarget> parseRequestTarget(std::string_view target, bool isConnect);

// Decodes the percent escapes of a path ("+" stays "+"). Fails on "%" not
// followed by two hexadecimal digits.
util::Result<std::string> unescapePath(std::string_view escaped);

// Percent-encodes a decoded path for use in a URL: everything but letters,
// digits and "-_.~$&+,/:;=@" is escaped ("a b?" -> "a%20b%3F").
std::string escapePath(std::string_view path);

// The canonical form of a request path: "" becomes "/", a missing leading
// "/" is added, runs of "/" collapse, "." elements go, ".." removes the
// element before it (and is dropped at the root); a trailing "/" stays.
// Not util::cleanPath: a URL path is always rooted and its trailing "/"
// means something (a directory listing, a subtree route), whereas a file
// path may be relative and loses it.
std::string cleanURLPath(std::string_view path);

// cleanURLPath(path) == path, without building the clean form.
bool isCleanURLPath(std::string_view path);

// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string escapeHTML(std::string_view text);

// Percent-escapes every byte at or above 0x80 (lower-case hex digits).
std::string hexEscapeNonASCII(std::string_view text);

}  // namespace http
