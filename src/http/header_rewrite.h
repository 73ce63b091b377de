#pragma once
// The changes made to a request's header block before it is parsed: lines
// ended by a bare LF get their CR, and "Content-Length" fields with an
// empty value are dropped, so that such a field counts as absent rather
// than as a malformed length.
// Pure functions; thread-safe.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The header block (request line, fields, final empty line) without its
// empty "Content-Length" lines; nullopt when there is none to drop, so the
// caller parses the block in place. A line followed by a folded
// continuation is kept: the continuation gives the field a value.
std::optional<std::string> withoutEmptyContentLength(std::string_view block);

// The header block with every line ending in CRLF, where some end in a bare
// LF (which a recipient may take as a line end, and clients that write by
// hand do send); nullopt when every line ends in CRLF already.
std::optional<std::string> withCRLFLineEnds(std::string_view block);

// Where the header block in `have` ends: just past its first empty line,
// ended by CRLF or by a bare LF; npos while no such line is there. Lines
// before `from` must not have ended the block already.
std::size_t headerBlockEnd(std::string_view have, std::size_t from = 0);

}  // namespace http
