#pragma once
// The byte ranges of a "Range" field and the conditional fields that decide
// whether a file is sent (If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, If-Range). Pure functions of the header text, so they
// can be checked apart from any socket.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace http {

// ---- conditional requests -------------------------------------------------

enum class Precondition {
    proceed,      // send the resource (possibly a part of it)
    notModified,  // answer 304
    failed,       // answer 412
};

// Evaluates the conditional fields of a request (method, fields) for a
// resource with entity tag etag ("" when it has none) and modification time
// mod in whole Unix seconds (nullopt when unknown), in the order HTTP
// prescribes. On proceed, rangeHeader holds the Range value still in force:
// empty when there is none or If-Range rules it out; it points into fields.
Precondition evaluatePreconditions(std::string_view method, const Headers& fields, std::string_view etag,
                                   std::optional<std::int64_t> mod, std::string_view& rangeHeader);

// Whether If-Modified-Since alone calls for a 304 (GET and HEAD only).
bool notModifiedSince(std::string_view method, const Headers& fields, std::optional<std::int64_t> mod);

// ---- byte ranges ----------------------------------------------------------

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

enum class RangeOutcome {
    whole,      // no usable Range: send the whole file
    ranges,     // out holds one or more ranges, each inside the file, no two sharing a byte
    invalid,    // malformed: 416 "invalid range"
    noOverlap,  // no requested range overlaps the file
};

// Satisfiable ranges one request may ask for; more read as no Range at all.
inline constexpr std::size_t kMaxRanges = 100;

// Parses a Range value ("bytes=0-4, -3") for a file of size bytes and
// appends the satisfiable ranges to out. A well-formed list with more than
// kMaxRanges satisfiable ranges, or with two that share a byte, is whole:
// out is left as it was.
RangeOutcome parseRange(std::string_view rangeHeader, std::uint64_t size, std::vector<ByteRange>& out);

// Whether the ranges together ask for more bytes than the file holds.
bool rangesExceedSize(const std::vector<ByteRange>& ranges, std::uint64_t size);

// The Content-Range value of one range: "bytes 0-4/20".
std::string contentRange(const ByteRange& br, std::uint64_t size);

}  // namespace http
