#pragma once
// The one change made to a request's header block before it is parsed:
// "Content-Length" fields with an empty value are dropped, so that such a
// field counts as absent rather than as a malformed length.
// Pure functions; thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The header block (request line, fields, final empty line) without its
// empty "Content-Length" lines; nullopt when there is none to drop, so the
// caller parses the block in place. A line followed by a folded
// continuation is kept: the continuation gives the field a value.
std::optional<std::string> withoutEmptyContentLength(std::string_view block);

}  // namespace http
