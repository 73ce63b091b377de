#pragma once
// The reply forms every route and operation uses.
#include <string_view>

#include "http/response_writer.h"

namespace http {

// Plain-text error: drops Content-Length, sets "text/plain; charset=utf-8"
// and "X-Content-Type-Options: nosniff", sends status, body message + "\n".
void writeError(ResponseWriter& w, std::string_view message, int status);

// JSON reply: "Content-Type: application/json", status, the encoded value + "\n".
void writeJSON(ResponseWriter& w, int status, std::string_view encodedValue);

// Empty success: status 200, "Content-Length: 0", no body and no Content-Type.
void writeEmptyOK(ResponseWriter& w);

}  // namespace http
