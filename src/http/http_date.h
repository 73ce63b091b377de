#pragma once
// The date form of "Date", "Last-Modified" and the conditional request
// headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// An instant as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::int64_t unixSeconds);

// The current second as an IMF-fixdate, for the "Date" of replies. Formatted
// once a second per thread; the view is valid on the calling thread until its
// next call.
std::string_view currentHTTPDate();

// Reads a date header value in any of the three forms HTTP allows
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994") as seconds since 1970; nullopt otherwise.
// A two-digit year is read as the year within fifty years of now, as HTTP
// asks: one that would lie more than fifty years ahead is in the past.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);
// The same, with `now` (seconds since 1970) given.
std::optional<std::int64_t> parseHTTPDate(std::string_view text, std::int64_t now);

}  // namespace http
