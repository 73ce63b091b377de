#pragma once
// Reason phrases of status codes.
#include <string_view>

namespace http {

// The standard reason phrase ("Not Found"); empty for an unknown code.
std::string_view statusText(int status);

}  // namespace http
