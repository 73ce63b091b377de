#pragma once
// Reason phrases of status codes and the date form of "Date" and
// "Last-Modified" headers.
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// The standard reason phrase ("Not Found"); empty for an unknown code.
std::string_view statusText(int status);

// An instant as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::int64_t unixSeconds);

}  // namespace http
